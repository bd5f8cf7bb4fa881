#include "scan/plan.h"

#include "report/run_messages.h"

#include <climits>
#include <cstdint>

namespace {

constexpr int sweep_bauds[] = {9600, 19200, 38400, 115200};

constexpr line_setting with_format(int baud, const line_setting& format)
{
    return line_setting{baud, format.data_bits, format.parity, format.stop_bits, nullptr};
}

constexpr line_setting format_8n1{0, 8, 'N', 1, nullptr};
constexpr line_setting format_8e1{0, 8, 'E', 1, nullptr};

void add_setting(scan_plan& plan, const line_setting& line)
{
    plan.settings[plan.size++] = line;
}

// The same line setting, whatever the case of its parity letter.
bool same_setting(const line_setting& a, const line_setting& b)
{
    const auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    return a.baud == b.baud && a.data_bits == b.data_bits && a.stop_bits == b.stop_bits
           && upper(a.parity) == upper(b.parity);
}

// Adds `line` unless the plan has it; past the capacity it is only counted.
void add_unique(scan_plan& plan, const line_setting& line)
{
    const int held = plan.size < max_plan_settings ? plan.size : max_plan_settings;
    for (int i = 0; i < held; ++i)
        if (same_setting(plan.settings[i], line))
            return;
    if (plan.size < max_plan_settings)
        plan.settings[plan.size] = line;
    ++plan.size;
}

void add_listed(scan_plan& plan, const scan_settings& s)
{
    const int* bauds = s.listed_baud_count > 0 ? s.listed_bauds : &s.line.baud;
    const int baud_count = s.listed_baud_count > 0 ? s.listed_baud_count : 1;
    const line_setting* formats = s.listed_format_count > 0 ? s.listed_formats : &s.line;
    const int format_count = s.listed_format_count > 0 ? s.listed_format_count : 1;
    for (int b = 0; b < baud_count; ++b)
        for (int f = 0; f < format_count; ++f)
            add_unique(plan, with_format(bauds[b], formats[f]));
}

// The settings devices are most often left at come first, so that -S finds
// a device early: 9600-8N1, 19200-8E1, 19200-8N1, 9600-8E1, 38400-8N1,
// 115200-8N1, 57600-8N1, 4800-8N1; then every other pair of these baud rates
// and formats, baud by baud.
void add_all_settings(scan_plan& plan)
{
    constexpr line_setting format_8o1{0, 8, 'O', 1, nullptr};
    constexpr line_setting format_8n2{0, 8, 'N', 2, nullptr};
    const line_setting first[] = {
        with_format(9600, format_8n1),  with_format(19200, format_8e1),
        with_format(19200, format_8n1), with_format(9600, format_8e1),
        with_format(38400, format_8n1), with_format(115200, format_8n1),
        with_format(57600, format_8n1), with_format(4800, format_8n1),
    };
    for (const line_setting& line : first)
        add_unique(plan, line);
    const int bauds[] = {9600, 19200, 38400, 115200, 57600, 4800, 2400, 1200};
    const line_setting formats[] = {format_8n1, format_8e1, format_8o1, format_8n2};
    for (int baud : bauds)
        for (const line_setting& format : formats)
            add_unique(plan, with_format(baud, format));
}

} // namespace

bool plan_fits(const scan_plan& plan)
{
    if (plan.size <= max_plan_settings)
        return true;
    say_plan_too_big(plan.size, max_plan_settings);
    return false;
}

scan_plan build_scan_plan(const scan_settings& settings)
{
    scan_plan plan{};
    if (settings.all_settings) {
        add_all_settings(plan);
        return plan;
    }
    if (settings.listed_baud_count > 0 || settings.listed_format_count > 0) {
        add_listed(plan, settings);
        return plan;
    }
    switch (settings.mode) {
    case scan_mode::single: add_setting(plan, settings.line); break;
    case scan_mode::baud_scan:
        for (int baud : sweep_bauds)
            add_setting(plan, with_format(baud, settings.line));
        break;
    case scan_mode::format_scan:
        add_setting(plan, with_format(settings.line.baud, format_8n1));
        add_setting(plan, with_format(settings.line.baud, format_8e1));
        break;
    case scan_mode::total_scan:
        for (int baud : sweep_bauds) {
            add_setting(plan, with_format(baud, format_8n1));
            add_setting(plan, with_format(baud, format_8e1));
        }
        break;
    }
    return plan;
}

int estimate_eta(const scan_settings& settings, int plan_size)
{
    const std::int64_t addresses = settings.last_address - settings.first_address + 1;
    // Listening takes its window at each setting, whatever the addresses.
    const std::int64_t per_setting_ms =
        settings.passive ? settings.listen_ms
                         : static_cast<std::int64_t>(settings.timeout_ms) * addresses;
    const std::int64_t seconds = per_setting_ms * plan_size / 1000;
    if (seconds > INT_MAX)
        return INT_MAX;
    if (seconds < INT_MIN)
        return INT_MIN;
    return static_cast<int>(seconds);
}
