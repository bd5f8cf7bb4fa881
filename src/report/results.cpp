#include "report/results.h"

#include <cstdio>

namespace {

struct results_register {
    found_slave rows[max_result_rows];
    int count;
    int left_out;   // slaves found once every row was taken
    bool last_kept; // whether the slave found last has a row
};

results_register results{};

} // namespace

void add_found_slave(const char* port, int address, const line_format& line, int start_register,
                     const probe_result& result)
{
    results.last_kept = results.count < max_result_rows;
    if (!results.last_kept) {
        ++results.left_out;
        return;
    }
    found_slave& row = results.rows[results.count++];
    row.port = port;
    row.address = address;
    row.line = line;
    row.start_register = start_register;
    row.exception = result.outcome == probe_outcome::exception_reply;
    row.exception_code = row.exception ? result.exception_code : 0;
    row.value_count = row.exception ? 0 : result.value_count;
    row.identified = false;
    for (int i = 0; i < row.value_count; ++i)
        row.values[i] = result.values[i];
}

void set_last_identity(const device_identity& identity)
{
    // Nothing to add to when the slave found last found no row.
    if (!results.last_kept)
        return;
    found_slave& row = results.rows[results.count - 1];
    row.identified = true;
    row.identity = identity;
}

bool scan_results_wanted(int plan_size, bool summary_report, int port_count)
{
    return results.count > 0 && (plan_size > 1 || summary_report || port_count != 1);
}

void print_scan_results()
{
    std::fputs("\n\n=== Scan results ===\n", stderr);
    for (int r = 0; r < results.count; ++r) {
        const found_slave& row = results.rows[r];
        if (row.line.network != nullptr)
            std::fprintf(stderr, "  %-16s  Slave %3d at %s:", row.port, row.address,
                         row.line.network);
        else
            std::fprintf(stderr, "  %-16s  Slave %3d at %d-%c%c%c:", row.port, row.address,
                         row.line.baud, data_bits_char(row.line), parity_char(row.line),
                         stop_bits_char(row.line));
        if (row.exception)
            std::fprintf(stderr, " exception %d (%s)", row.exception_code,
                         exception_name(row.exception_code));
        for (int i = 0; i < row.value_count; ++i)
            std::fprintf(stderr, " [%lld]=%u", static_cast<long long>(row.start_register) + i,
                         unsigned{row.values[i]});
        std::fputc('\n', stderr);
        if (row.identified) {
            static char text[identity_text_size];
            std::fprintf(stderr, "    %s\n", format_identity(row.identity, text, sizeof text));
        }
    }
    // The slaves past the capacity were printed and counted as found; the
    // table must not pass for the whole of them.
    if (results.left_out > 0)
        std::fprintf(stderr,
                     "kortel: %d slave(s) found have no row: the table holds the first %d\n",
                     results.left_out, max_result_rows);
}

int found_slave_count()
{
    return results.count;
}

const found_slave& found_slave_row(int index)
{
    return results.rows[index];
}

void clear_scan_results()
{
    results.count = 0;
    results.left_out = 0;
    results.last_kept = false;
}
