#include "report/progress.h"

#include "common/clock.h"
#include "common/escape.h"
#include "report/output.h"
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
                          std::uint64_t port_start_ms, int eta_seconds, bool in_hours)
{
    const int elapsed = elapsed_seconds_since(port_start_ms);
    const int remaining = remaining_seconds(index, plan_size, elapsed, eta_seconds);
    char elapsed_text[24];
    char remaining_text[24];
    if (in_hours) {
        format_duration(elapsed, elapsed_text, sizeof elapsed_text);
        format_duration(remaining, remaining_text, sizeof remaining_text);
    } else {
        format_mmss(elapsed, elapsed_text, sizeof elapsed_text);
        format_mmss(remaining, remaining_text, sizeof remaining_text);
    }
    std::fprintf(stderr, "\n[%d/%d] %s  (%s elapsed, ~%s remaining)\n", index + 1, plan_size,
                 text_of(line).text, elapsed_text, remaining_text);
}

void format_setting_tag(int index, int plan_size, const line_setting& line, const char* port,
                        char tag[setting_tag_size])
{
    std::memset(tag, 0, setting_tag_size);
    int used = 0;
    if (port != nullptr) {
        char shown[128];
        used = std::snprintf(tag, setting_tag_size, "%s ", escape_text(port, shown, sizeof shown));
    }
    if (plan_size > 1 && used < static_cast<int>(setting_tag_size))
        std::snprintf(tag + used, setting_tag_size - static_cast<std::size_t>(used), "[%d/%d %s] ",
                      index + 1, plan_size, text_of(line).text);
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

namespace {

constexpr long long progress_interval_us = 100000;

// "\r2/4 port(s) done; 1: 17/247, 3: 200/247" on standard error.
void show_run_progress(const run_progress& progress)
{
    char line[512];
    int used = std::snprintf(line, sizeof line, "\r%d/%d port(s) done", progress.ports_done.load(),
                             progress.port_count);
    const char* joint = "; ";
    for (int port = 0; port < progress.port_count; ++port) {
        const int position = progress.position[port].load();
        if (position == 0 || used >= static_cast<int>(sizeof line))
            continue;
        used +=
            std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "%s%d: %d/%d",
                          joint, port + 1, position, progress.count[port].load());
        joint = ", ";
    }
    std::fputs(line, stderr);
    std::fputs("    ", stderr);
}

} // namespace

void begin_run_progress(run_progress& progress, int port_count)
{
    progress.port_count = port_count < max_progress_ports ? port_count : max_progress_ports;
    progress.ports_done = 0;
    for (int port = 0; port < max_progress_ports; ++port) {
        progress.position[port] = 0;
        progress.count[port] = 0;
    }
    progress.shown_us = 0;
}

void note_port_progress(run_progress& progress, int port, int position, int count)
{
    if (port >= max_progress_ports)
        return;
    progress.count[port].store(count, std::memory_order_relaxed);
    progress.position[port].store(position, std::memory_order_relaxed);
    const long long now = monotonic_us();
    long long shown = progress.shown_us.load();
    // One thread of those that find the line due writes it.
    if (now - shown < progress_interval_us
        || !progress.shown_us.compare_exchange_strong(shown, now))
        return;
    output_guard guard;
    show_run_progress(progress);
}

void note_port_done(run_progress& progress, int port)
{
    if (port < max_progress_ports)
        progress.position[port] = 0;
    ++progress.ports_done;
}
