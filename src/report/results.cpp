/*
 * Gathers the run's answers in a fixed table of max_result_rows rows and prints them as a summary.
 * Adding a row sets `last_kept`, which set_last_identity relies on, so an identity has to be
 * attached before the next row is added. Once the table is full, further answers are only counted
 * in `left_out`. Reordering by port moves rows, so an index from add_heard_row holds only until
 * then.
 */
#include "report/results.h"

#include "report/identity_text.h"

#include <cstdio>

void clear_scan_results(results_table& table)
{
    // Old rows stay in memory but are out of reach, as readers stop at `count`.
    table.count = 0;
    table.left_out = 0;
    table.last_kept = false;
}

void add_found_slave(results_table& results, const char* port, int address,
                     const line_setting& line, int start_register, const exchange_result& result)
{
    results.last_kept = results.count < max_result_rows;
    if (!results.last_kept) {
        ++results.left_out;
        return;
    }
    found_slave& row = results.rows[results.count++];
    // Only the pointer is stored, so the port's text must outlive the table; order_rows_by_port
    // also compares this pointer.
    row.port = port;
    row.address = address;
    row.setting = text_of(line);
    row.answer = answer_of(start_register, result);
    row.heard = false;
    // A reused row may still hold an old identity; this flag keeps it from being printed.
    row.identified = false;
}

// Returns the new row's index for update_heard_row, or -1 when the table is full, which that
// function ignores.
int add_heard_row(results_table& results, const char* port, const line_setting& line,
                  const exchange_kind& kind, const exchange_result& result)
{
    results.last_kept = results.count < max_result_rows;
    if (!results.last_kept) {
        ++results.left_out;
        return -1;
    }
    found_slave& row = results.rows[results.count];
    row.port = port;
    row.address = kind.address;
    row.setting = text_of(line);
    row.answer = heard_answer_of(kind, result);
    row.heard = true;
    row.kind = kind;
    row.identified = false;
    return results.count++;
}

void update_heard_row(results_table& results, int row, const exchange_result& result)
{
    if (row < 0 || row >= results.count)
        return;
    found_slave& kept = results.rows[row];
    kept.answer = heard_answer_of(kept.kind, result);
}

void set_last_identity(results_table& results, const device_identity& identity)
{
    // Nothing to add to when the slave found last found no row.
    if (!results.last_kept)
        return;
    // Without the check above, a slave left out of a full table would give its identity to the
    // last row kept.
    found_slave& row = results.rows[results.count - 1];
    row.identified = true;
    row.identity = identity;
}

// One port swept at one setting gets no summary unless `summary_report` asks for it, and an empty
// table never does.
bool scan_results_wanted(const results_table& results, int plan_size, bool summary_report,
                         int port_count)
{
    return results.count > 0 && (plan_size > 1 || summary_report || port_count != 1);
}

void print_scan_results(const results_table& results)
{
    std::fputs("\n\n=== Scan results ===\n", stderr);
    for (int r = 0; r < results.count; ++r) {
        const found_slave& row = results.rows[r];
        std::fprintf(stderr, "  %-16s  Slave %3d at %s:", row.port, row.address, row.setting.text);
        if (row.heard)
            write_heard_answer(stderr, row.kind, row.answer);
        else
            write_answer(stderr, row.answer);
        std::fputc('\n', stderr);
        if (row.identified) {
            char text[identity_text_size];
            std::fprintf(stderr, "    %s\n", format_identity(row.identity, text, sizeof text));
        }
    }
}

// Rows are matched by pointer, not by text, so `ports` must hold the same pointers the rows were
// added with. Within a port, rows keep the order they were added in.
void order_rows_by_port(results_table& table, const char* const* ports, int port_count)
{
    int order[max_result_rows]; // order[i]: the row that goes to place i
    int placed = 0;
    for (int p = 0; p < port_count; ++p)
        for (int r = 0; r < table.count; ++r)
            if (table.rows[r].port == ports[p])
                order[placed++] = r;
    if (placed != table.count) // a row of no port named: left as it is
        return;
    // Each cycle of the permutation is followed once, one row held aside.
    bool done[max_result_rows] = {};
    // With rows B1, B2, A and ports A, B, `order` is 2, 0, 1: B1 is held, A moves to place 0, B2
    // to place 2, and B1 lands in place 1, giving A, B1, B2.
    for (int start = 0; start < table.count; ++start) {
        if (done[start] || order[start] == start)
            continue;
        const found_slave held = table.rows[start];
        int at = start;
        while (order[at] != start) {
            table.rows[at] = table.rows[order[at]];
            done[at] = true;
            at = order[at];
        }
        table.rows[at] = held;
        done[at] = true;
    }
}
