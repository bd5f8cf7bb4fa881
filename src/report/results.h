// The results register: one row for every reply accepted during the run, on
// every port and under every line setting, and the table printed from it.
//
// Its storage is one static table reserved for the whole run, so keeping a
// row never allocates and never fails; once full, further slaves are only
// counted, and the table says how many have no row.
#pragma once

#include "common/line_format.h"
#include "ident/device_identity.h"
#include "link/rtu_frame.h"

#include <cstdint>

constexpr int max_result_rows = 247;

struct found_slave {
    const char* port; // the path as the command line holds it
    int address;
    line_format line;
    std::uint16_t values[max_register_count];
    int value_count;
    int start_register; // in full, although the request carried 16 bits
    // A slave that answered with an exception code instead of values; the
    // code may be 0, so the flag alone says so.
    bool exception;
    int exception_code;
    bool identified; // asked who it is (--identify): `identity` holds the answer
    device_identity identity;
};

// Keeps the slave of an accepted reply: its values, or the exception code it
// answered with. Every slave found comes through here, so that whether the
// slave found last has a row is always known.
void add_found_slave(const char* port, int address, const line_format& line, int start_register,
                     const probe_result& result);

// What the slave found last said it is; nothing when that slave has no row.
void set_last_identity(const device_identity& identity);

// Whether the table is shown at the end of the run: only when something was
// found, and the run covered more than one setting or a port count other than
// one, or the summary was asked for.
bool scan_results_wanted(int plan_size, bool summary_report, int port_count);

// "=== Scan results ===" and one line per row, on standard error; then, when
// slaves were found past the table's capacity, a line that counts them.
void print_scan_results();

// For tests: the rows kept so far, and a fresh register.
int found_slave_count();
const found_slave& found_slave_row(int index);
void clear_scan_results();
