#include "report/progress.h"

#include "common/clock.h"

#include <climits>
#include <cstdio>
#include <cstring>

int remaining_seconds(int index, int plan_size, int elapsed_seconds, int eta_seconds)
{
    if (index == 0)
        return eta_seconds;
    const double projected = static_cast<double>(elapsed_seconds) * plan_size / index;
    if (projected >= INT_MAX)
        return INT_MAX - elapsed_seconds;
    return static_cast<int>(projected) - elapsed_seconds;
}

void print_combination_header(int index, int plan_size, const line_format& line,
                              std::uint64_t port_start_ms, int eta_seconds)
{
    const int elapsed = elapsed_seconds_since(port_start_ms);
    char elapsed_text[16];
    char remaining_text[16];
    format_mmss(elapsed, elapsed_text, sizeof elapsed_text);
    format_mmss(remaining_seconds(index, plan_size, elapsed, eta_seconds), remaining_text,
                sizeof remaining_text);
    std::fprintf(stderr, "\n[%d/%d] %d-%c%c%c  (%s elapsed, ~%s remaining)\n", index + 1, plan_size,
                 line.baud, data_bits_char(line), parity_char(line), stop_bits_char(line),
                 elapsed_text, remaining_text);
}

void format_combination_tag(int index, int plan_size, const line_format& line,
                            char tag[combination_tag_size])
{
    std::memset(tag, 0, combination_tag_size);
    if (plan_size > 1)
        std::snprintf(tag, combination_tag_size, "[%d/%d %d-%c%c%c] ", index + 1, plan_size,
                      line.baud, data_bits_char(line), parity_char(line), stop_bits_char(line));
}
