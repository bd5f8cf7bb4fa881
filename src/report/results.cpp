#include "report/results.h"

#include <cstdio>

namespace {

struct results_register {
    found_slave rows[max_result_rows];
    int count;
    bool last_kept; // whether the slave found last has a row
};

results_register results{};

} // namespace

void add_found_slave(const char* port, int address, const line_format& line, int start_register,
                     int value_count, const std::uint16_t* values)
{
    results.last_kept = results.count < max_result_rows;
    if (!results.last_kept)
        return;
    found_slave& row = results.rows[results.count++];
    row.port = port;
    row.address = address;
    row.line = line;
    row.start_register = start_register;
    row.value_count = value_count;
    row.exception_code = 0;
    row.identified = false;
    for (int i = 0; i < value_count; ++i)
        row.values[i] = values[i];
}

void add_excepting_slave(const char* port, int address, const line_format& line, int exception_code)
{
    if (results.count >= max_result_rows)
        return;
    found_slave& row = results.rows[results.count++];
    row.port = port;
    row.address = address;
    row.line = line;
    row.start_register = 0;
    row.value_count = 0;
    row.exception_code = exception_code;
    row.identified = false;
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
        if (row.exception_code != 0)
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
    results.last_kept = false;
}
