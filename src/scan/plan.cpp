#include "scan/plan.h"

#include "report/run_messages.h"

#include <climits>
#include <cstdint>

namespace {

constexpr int sweep_bauds[] = {9600, 19200, 38400, 115200};

constexpr line_setting format_8n1{0, 8, 'N', 1, nullptr};
constexpr line_setting format_8e1{0, 8, 'E', 1, nullptr};
constexpr line_setting format_8o1{0, 8, 'O', 1, nullptr};
constexpr line_setting format_8n2{0, 8, 'N', 2, nullptr};
// What Modbus ASCII devices are set to: the standard's default, 7E1, and
// the others seen in the field.
constexpr line_setting format_7e1{0, 7, 'E', 1, nullptr};
constexpr line_setting format_7o1{0, 7, 'O', 1, nullptr};
constexpr line_setting format_7n2{0, 7, 'N', 2, nullptr};

// The settings of one framing that the plan is being made of.
struct plan_maker {
    scan_plan& plan;
    line_framing framing;
    bool framing_named;

    line_setting with_format(int baud, const line_setting& format) const
    {
        return line_setting{baud,    format.data_bits, format.parity, format.stop_bits,
                            nullptr, framing,          framing_named};
    }

    void add(int baud, const line_setting& format) const
    {
        plan.settings[plan.size++] = with_format(baud, format);
    }

    void add_unique(int baud, const line_setting& format) const;
};

// The same line setting, whatever the case of its parity letter.
bool same_setting(const line_setting& a, const line_setting& b)
{
    const auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    return a.baud == b.baud && a.data_bits == b.data_bits && a.stop_bits == b.stop_bits
           && upper(a.parity) == upper(b.parity) && a.framing == b.framing;
}

// Adds the setting unless the plan has it; past the capacity it is only
// counted.
void plan_maker::add_unique(int baud, const line_setting& format) const
{
    const line_setting line = with_format(baud, format);
    const int held = plan.size < max_plan_settings ? plan.size : max_plan_settings;
    for (int i = 0; i < held; ++i)
        if (same_setting(plan.settings[i], line))
            return;
    if (plan.size < max_plan_settings)
        plan.settings[plan.size] = line;
    ++plan.size;
}

void add_listed(const plan_maker& m, const scan_settings& s, const line_setting& format)
{
    const int* bauds = s.listed_baud_count > 0 ? s.listed_bauds : &s.line.baud;
    const int baud_count = s.listed_baud_count > 0 ? s.listed_baud_count : 1;
    const line_setting* formats = s.listed_format_count > 0 ? s.listed_formats : &format;
    const int format_count = s.listed_format_count > 0 ? s.listed_format_count : 1;
    for (int b = 0; b < baud_count; ++b)
        for (int f = 0; f < format_count; ++f)
            m.add_unique(bauds[b], formats[f]);
}

// The settings devices are most often left at come first, so that -S finds
// a device early: 9600-8N1, 19200-8E1, 19200-8N1, 9600-8E1, 38400-8N1,
// 115200-8N1, 57600-8N1, 4800-8N1; then every other pair of these baud rates
// and formats, baud by baud.
struct common_setting {
    int baud;
    const line_setting& format;
};

void add_all_rtu_settings(const plan_maker& m)
{
    const common_setting first[] = {
        {9600, format_8n1},  {19200, format_8e1},  {19200, format_8n1}, {9600, format_8e1},
        {38400, format_8n1}, {115200, format_8n1}, {57600, format_8n1}, {4800, format_8n1},
    };
    for (const common_setting& line : first)
        m.add_unique(line.baud, line.format);
    const int bauds[] = {9600, 19200, 38400, 115200, 57600, 4800, 2400, 1200};
    const line_setting formats[] = {format_8n1, format_8e1, format_8o1, format_8n2};
    for (int baud : bauds)
        for (const line_setting& format : formats)
            m.add_unique(baud, format);
}

// Modbus ASCII devices: the standard's 7E1 at the two common rates first,
// then 8N1 at them, then 7E1 at the other rates, then every other pair of the same baud rates and
// the formats ASCII devices use, baud by baud.
void add_all_ascii_settings(const plan_maker& m)
{
    const common_setting first[] = {
        {9600, format_7e1},  {19200, format_7e1}, {9600, format_8n1},   {19200, format_8n1},
        {38400, format_7e1}, {4800, format_7e1},  {115200, format_7e1}, {57600, format_7e1},
    };
    for (const common_setting& line : first)
        m.add_unique(line.baud, line.format);
    const int bauds[] = {9600, 19200, 38400, 115200, 57600, 4800, 2400, 1200};
    const line_setting formats[] = {format_7e1, format_7o1, format_7n2, format_8n1};
    for (int baud : bauds)
        for (const line_setting& format : formats)
            m.add_unique(baud, format);
}

// -B, -D, -T or one setting, in one framing. A format scan in Modbus ASCII
// tries the standard's 7E1 and the 8N1 many devices are left at.
void add_mode_settings(const plan_maker& m, const scan_settings& s, const line_setting& format)
{
    const bool ascii = m.framing == line_framing::ascii;
    const line_setting& first = ascii ? format_7e1 : format_8n1;
    const line_setting& second = ascii ? format_8n1 : format_8e1;
    switch (s.mode) {
    case scan_mode::single: m.add(s.line.baud, format); break;
    case scan_mode::baud_scan:
        for (int baud : sweep_bauds)
            m.add(baud, format);
        break;
    case scan_mode::format_scan:
        m.add(s.line.baud, first);
        m.add(s.line.baud, second);
        break;
    case scan_mode::total_scan:
        for (int baud : sweep_bauds) {
            m.add(baud, first);
            m.add(baud, second);
        }
        break;
    }
}

void add_framing(scan_plan& plan, const scan_settings& s, line_framing framing)
{
    const plan_maker m{plan, framing, s.framing_named};
    // -d holds for every framing; without it a setting in Modbus ASCII
    // takes the standard's default.
    const line_setting& format =
        framing == line_framing::ascii && !s.format_given ? format_7e1 : s.line;
    if (s.all_settings) {
        if (framing == line_framing::ascii)
            add_all_ascii_settings(m);
        else
            add_all_rtu_settings(m);
    } else if (s.listed_baud_count > 0 || s.listed_format_count > 0) {
        add_listed(m, s, format);
    } else {
        add_mode_settings(m, s, format);
    }
}

} // namespace

bool plan_has_framing(const scan_plan& plan, line_framing framing)
{
    const int held = plan.size < max_plan_settings ? plan.size : max_plan_settings;
    for (int i = 0; i < held; ++i)
        if (plan.settings[i].framing == framing)
            return true;
    return false;
}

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
    // Settings that name no framing are swept in RTU.
    if (settings.framing_count == 0)
        add_framing(plan, settings, line_framing::rtu);
    for (int i = 0; i < settings.framing_count; ++i)
        add_framing(plan, settings, settings.framings[i]);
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
