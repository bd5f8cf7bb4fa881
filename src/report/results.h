// The results register: one row for every reply accepted during the run, on
// every port and under every line setting, and the table printed from it.
//
// Its storage is one static table reserved for the whole run, so keeping a
// row never allocates and never fails; once full, further slaves are not kept.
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
    int exception_code; // of a slave that answered with an exception; 0 if none
    bool identified;    // asked who it is (--identify): `identity` holds the answer
    device_identity identity;
};

void add_found_slave(const char* port, int address, const line_format& line, int start_register,
                     int value_count, const std::uint16_t* values);

// What the slave of the row added last said it is.
void set_last_identity(const device_identity& identity);

// A slave that answered with an exception code instead of values.
void add_excepting_slave(const char* port, int address, const line_format& line,
                         int exception_code);

// Whether the table is shown at the end of the run: only when something was
// found, and the run covered more than one setting or a port count other than
// one, or the summary was asked for.
bool scan_results_wanted(int plan_size, bool summary_report, int port_count);

// "=== Scan results ===" and one line per row, on standard error.
void print_scan_results();

// For tests: the rows kept so far, and a fresh register.
int found_slave_count();
const found_slave& found_slave_row(int index);
void clear_scan_results();
