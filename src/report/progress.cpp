#include "report/progress.h"

#include "common/clock.h"
#include "report/setting_text.h"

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

void print_setting_header(int index, int plan_size, const line_setting& line,
                          std::uint64_t port_start_ms, int eta_seconds)
{
    const int elapsed = elapsed_seconds_since(port_start_ms);
    char elapsed_text[16];
    char remaining_text[16];
    format_mmss(elapsed, elapsed_text, sizeof elapsed_text);
    format_mmss(remaining_seconds(index, plan_size, elapsed, eta_seconds), remaining_text,
                sizeof remaining_text);
    std::fprintf(stderr, "\n[%d/%d] %s  (%s elapsed, ~%s remaining)\n", index + 1, plan_size,
                 text_of(line).text, elapsed_text, remaining_text);
}

void format_setting_tag(int index, int plan_size, const line_setting& line,
                        char tag[setting_tag_size])
{
    std::memset(tag, 0, setting_tag_size);
    if (plan_size > 1)
        std::snprintf(tag, setting_tag_size, "[%d/%d %s] ", index + 1, plan_size,
                      text_of(line).text);
}

void print_address_progress(const char* tag, int position, int count, int address, bool whole_lines)
{
    if (whole_lines)
        std::fprintf(stderr, "%s[%d/%d] Trying address %d...\n", tag, position, count, address);
    else
        std::fprintf(stderr, "\r%s[%d/%d] Scanning address %d...    ", tag, position, count,
                     address);
}

void end_progress_line()
{
    std::fputc('\n', stderr);
}

void print_refused_answer(const exchange_result& result, bool named_exception)
{
    if (named_exception && result.outcome == exchange_outcome::exception_reply)
        std::fprintf(stderr, " -- exception %d (%s)\n", result.exception_code,
                     exception_name(result.exception_code));
    else
        std::fprintf(stderr, " -- got %d bytes but invalid response\n", result.bytes_received);
}
