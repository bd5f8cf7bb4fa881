// The results register: one row for every reply accepted during the run, on
// every port and under every line setting, and the table printed from it.
//
// Its storage is one table of fixed size that the run holds, so keeping a
// row never allocates and never fails; once full, further slaves are only
// counted. Every slave found was shown on standard output already, so the
// table says nothing of them; JSON's table_full event gives their number.
#pragma once

#include "common/line_setting.h"
#include "modbus/device_identity.h"
#include "modbus/exchange_result.h"
#include "report/found.h"
#include "report/setting_text.h"

#include <cstdint>
#include <type_traits>

constexpr int max_result_rows = 247;

struct found_slave {
    const char* port; // the path as the command line holds it
    int address;
    setting_text setting; // as the table shows it
    slave_answer answer;
    // A kind of exchange heard when listening (--passive): shown with its
    // function and span, as its line was.
    bool heard;
    exchange_kind kind;
    bool identified; // asked who it is (--identify): `identity` holds the answer
    device_identity identity;
};

// Trivial, so that the zero-filled storage of a static table is touched
// only where rows are written.
struct results_table {
    found_slave rows[max_result_rows]; // filled in order, never cleared
    int count;
    int left_out;   // slaves found once every row was taken
    bool last_kept; // whether the slave found last has a row
};
static_assert(std::is_trivially_default_constructible_v<results_table>);

// Empties the table (the rows are left as they are, to be overwritten).
void clear_scan_results(results_table& table);

// Keeps the slave of an accepted reply: its values, or the exception code it
// answered with. Every slave found comes through here, so that whether the
// slave found last has a row is always known.
void add_found_slave(results_table& table, const char* port, int address, const line_setting& line,
                     int start_register, const exchange_result& result);

// Keeps a kind of exchange heard when listening, with its answer; returns
// its row, or -1 when it has none.
int add_heard_row(results_table& table, const char* port, const line_setting& line,
                  const exchange_kind& kind, const exchange_result& result);

// A later answer of the kind in `row` (from add_heard_row(), -1 for none):
// the row holds the latest.
void update_heard_row(results_table& table, int row, const exchange_result& result);

// What the slave found last said it is; nothing when that slave has no row.
void set_last_identity(results_table& table, const device_identity& identity);

// Whether the table is shown at the end of the run: only when something was
// found, and the run covered more than one setting or a port count other than
// one, or the summary was asked for.
bool scan_results_wanted(const results_table& table, int plan_size, bool summary_report,
                         int port_count);

// Puts the rows in the order of `ports` (the run's ports, as the rows point
// to them), each port's rows in the order they were found: the order of a
// run of one port after the other, for ports swept at the same time.
void order_rows_by_port(results_table& table, const char* const* ports, int port_count);

// "=== Scan results ===" and one line per row, on standard error; then, when
// slaves were found past the table's capacity, a line that counts them.
void print_scan_results(const results_table& table);
