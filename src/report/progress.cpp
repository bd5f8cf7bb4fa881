#include "report/progress.h"

#include "common/clock.h"
#include "common/escape.h"
#include "report/setting_text.h"
#include "report/shared_state.h"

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

void print_setting_header(int index, int plan_size, const line_setting& line, const char* port,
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
    char shown[512] = "";
    if (port != nullptr) {
        char escaped[sizeof shown - 4];
        std::snprintf(shown, sizeof shown, " on %s", escape_text(port, escaped, sizeof escaped));
    }
    std::fprintf(stderr, "\n[%d/%d] %s%s  (%s elapsed, ~%s remaining)\n", index + 1, plan_size,
                 text_of(line).text, shown, elapsed_text, remaining_text);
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

void end_progress_line(run_progress& progress)
{
    progress.line_open = false;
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

// What the line may take of a terminal's 80 columns, its blanks included.
constexpr int progress_width = 79;
// A port's name is cut to this much when the running ports' names do not
// fit whole; what distinguishes one port from another is at the end of a
// path (ttyUSB1, by-id/...-port0), which is kept.
constexpr int shortest_name = 12;

// The last part of a path (ttyUSB1 of /dev/ttyUSB1); a network port's whole
// text (tcp://10.0.0.7:502) tells more than its last part.
const char* short_name(const char* path)
{
    if (std::strstr(path, "://") != nullptr)
        return path;
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

enum class naming { whole_path, last_part, cut };

// The text a port is named by, as `how` names it before any cut.
const char* name_of(const char* path, naming how)
{
    return how == naming::last_part ? short_name(path) : path;
}

// Whether the running ports' last parts tell them apart (two adapters'
// links in two folders may both be ttyUSB0).
bool last_parts_differ(const run_progress& progress)
{
    for (int a = 0; a < progress.port_count; ++a)
        for (int b = a + 1; b < progress.port_count; ++b)
            if (progress.position[a].load() != 0 && progress.position[b].load() != 0
                && std::strcmp(short_name(progress.ports[a]), short_name(progress.ports[b])) == 0)
                return false;
    return true;
}

// How many characters at their end the running ports' paths share
// (-if00-port0 of every link of /dev/serial/by-id, /ttyS0 of two folders):
// they tell no port from another. 0 with fewer than two running.
std::size_t shared_ending(const run_progress& progress)
{
    const char* first = nullptr;
    std::size_t shared = 0;
    for (int port = 0; port < progress.port_count; ++port) {
        if (progress.position[port].load() == 0)
            continue;
        const char* path = progress.ports[port];
        if (first == nullptr) {
            first = path;
            shared = std::strlen(path);
            continue;
        }
        const std::size_t a = std::strlen(first);
        const std::size_t b = std::strlen(path);
        std::size_t same = 0;
        while (same < shared && same < a && same < b && first[a - 1 - same] == path[b - 1 - same])
            ++same;
        shared = same;
    }
    return first == nullptr ? 0 : shared;
}

// "NAME pos/count" of one running port, as `how` names it, escaped. A cut
// name leaves out the ending all the paths share and keeps the end of the
// rest (a serial number, a folder), after "..".
int format_entry(char* into, std::size_t room, const char* path, naming how, std::size_t ending,
                 int position, int count)
{
    char part[256];
    std::snprintf(part, sizeof part, "%s", name_of(path, how));
    const std::size_t length = std::strlen(part);
    if (how == naming::cut && ending < length)
        part[length - ending] = '\0';
    char name[256];
    escape_text(part, name, sizeof name);
    const std::size_t shown = std::strlen(name);
    if (how == naming::cut && shown > shortest_name)
        return std::snprintf(into, room, "..%s %d/%d", name + shown - (shortest_name - 2), position,
                             count);
    return std::snprintf(into, room, "%s %d/%d", name, position, count);
}

// The line with every running port named `how`; its length.
int format_with(const run_progress& progress, naming how, char* line, std::size_t size)
{
    const std::size_t ending = how == naming::cut ? shared_ending(progress) : 0;
    int used = std::snprintf(line, size, "%d/%d port(s) done", progress.ports_done.load(),
                             progress.port_count);
    const char* joint = "; ";
    for (int port = 0; port < progress.port_count; ++port) {
        const int position = progress.position[port].load();
        if (position == 0 || used >= static_cast<int>(size))
            continue;
        used += std::snprintf(line + used, size - static_cast<std::size_t>(used), "%s", joint);
        if (used >= static_cast<int>(size))
            break;
        used +=
            format_entry(line + used, size - static_cast<std::size_t>(used), progress.ports[port],
                         how, ending, position, progress.count[port].load());
        joint = ", ";
    }
    return used;
}

void show_run_progress(run_progress& progress)
{
    char line[1024];
    format_run_progress(progress, line, sizeof line);
    std::fputs(line, stderr);
    progress.line_open = true;
}

} // namespace

void format_run_progress(const run_progress& progress, char* line, std::size_t size)
{
    char text[1024];
    int used = format_with(progress, naming::whole_path, text, sizeof text);
    if (used > progress_width && last_parts_differ(progress))
        used = format_with(progress, naming::last_part, text, sizeof text);
    if (used > progress_width)
        used = format_with(progress, naming::cut, text, sizeof text);
    // Still too long: the line is cut, and says so.
    if (used > progress_width)
        std::snprintf(text + progress_width - 3, sizeof text - progress_width + 3, "...");
    // Blanks cover what a longer line before it left on the terminal.
    std::snprintf(line, size, "\r%-*s", progress_width, text);
}

void begin_run_progress(run_progress& progress, const char* const* ports, int port_count,
                        bool shown)
{
    progress.shown = shown;
    progress.port_count = port_count < max_progress_ports ? port_count : max_progress_ports;
    progress.ports = ports;
    progress.ports_done = 0;
    for (int port = 0; port < max_progress_ports; ++port) {
        progress.position[port] = 0;
        progress.count[port] = 0;
    }
    progress.shown_us = 0;
    progress.line_open = false;
}

void note_port_progress(run_shared& shared, int port, int position, int count)
{
    run_progress& progress = shared.progress;
    if (port >= max_progress_ports || !progress.shown)
        return;
    progress.count[port].store(count, std::memory_order_relaxed);
    progress.position[port].store(position, std::memory_order_relaxed);
    const long long now = monotonic_us();
    long long shown = progress.shown_us.load();
    // One thread of those that find the line due writes it.
    if (now - shown < progress_interval_us
        || !progress.shown_us.compare_exchange_strong(shown, now))
        return;
    shared_state_guard guard(shared);
    show_run_progress(progress);
}

void note_port_done(run_shared& shared, int port)
{
    run_progress& progress = shared.progress;
    if (port < max_progress_ports)
        progress.position[port] = 0;
    ++progress.ports_done;
    if (!progress.shown)
        return;
    progress.shown_us = monotonic_us();
    shared_state_guard guard(shared);
    show_run_progress(progress);
}
