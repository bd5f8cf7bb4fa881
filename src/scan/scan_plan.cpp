/*
 * Turns the scan mode into an ordered list of line settings and estimates how long one port takes
 * to go through it. The plan is returned by value, and no state is kept between calls. Its size
 * feeds the estimate, and both then go into the banners on standard error.
 */
#include "scan/scan_plan.h"

#include "common/clock.h"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace {

constexpr int sweep_bauds[] = {9600, 19200, 38400, 115200};

constexpr line_format with_format(int baud, const line_format& format)
{
    return line_format{baud, format.data_bits, format.parity, format.stop_bits};
}

// The baud of 0 is a filler: with_format takes the baud from its caller and only the other three
// fields from here.
constexpr line_format format_8n1{0, 8, 'N', 1};
constexpr line_format format_8e1{0, 8, 'E', 1};

void add_entry(scan_plan& plan, const line_format& line)
{
    plan.entries[plan.size++] = line;
}

} // namespace

scan_plan build_scan_plan(const scan_settings& settings)
{
    scan_plan plan{};
    switch (settings.mode) {
    case scan_mode::single: add_entry(plan, settings.line); break;
    case scan_mode::baud_scan:
        for (int baud : sweep_bauds)
            add_entry(plan, with_format(baud, settings.line));
        break;
    case scan_mode::format_scan:
        add_entry(plan, with_format(settings.line.baud, format_8n1));
        add_entry(plan, with_format(settings.line.baud, format_8e1));
        break;
    case scan_mode::total_scan:
        // Both formats are tried at one baud before the next: 9600-8N1, 9600-8E1, 19200-8N1 and so
        // on, eight entries in all.
        for (int baud : sweep_bauds) {
            add_entry(plan, with_format(baud, format_8n1));
            add_entry(plan, with_format(baud, format_8e1));
        }
        break;
    }
    return plan;
}

int estimate_eta(const scan_settings& settings, int plan_size)
{
    const std::int64_t addresses = settings.last_address - settings.first_address + 1;
    // Widened first, so the product is formed in 64 bits, and divided last, so fractions add up:
    // 100 ms, 247 addresses and 8 settings give 197600 / 1000 = 197.
    const std::int64_t seconds =
        static_cast<std::int64_t>(settings.timeout_ms) * addresses * plan_size / 1000;
    if (seconds > INT_MAX)
        return INT_MAX;
    if (seconds < INT_MIN)
        return INT_MIN;
    return static_cast<int>(seconds);
}

void print_plan_banners(const char* port, const scan_settings& settings, int plan_size,
                        int eta_seconds)
{
    char eta_text[16];
    format_mmss(eta_seconds, eta_text, sizeof eta_text);
    std::fprintf(stderr, "kortel: universal scan on %s, addresses %d-%d, timeout %dms\n", port,
                 settings.first_address, settings.last_address, settings.timeout_ms);
    std::fprintf(stderr, "kortel: scanning %d combination(s), ETA ~%s\n", plan_size, eta_text);
}
