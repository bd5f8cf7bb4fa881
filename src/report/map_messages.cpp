/*
 * Prints the map of a slave's table and the messages around it. The map goes to standard output
 * through print_map(), while progress, the closing line and the warnings go to standard error, so
 * redirected results stay free of them. Progress is rewritten in place: print_map_progress()
 * returns how many characters it showed, and the caller passes that number to the next call, or to
 * print_map_done(), so that leftovers of a longer line can be blanked.
 */
#include "report/map_messages.h"

#include "common/clock.h"
#include "common/escape.h"
#include "report/setting_text.h"

#include <cstdio>

namespace {

const char* cut_text(map_cut cut)
{
    switch (cut) {
    case map_cut::none: return "";
    case map_cut::slave_silent: return "the slave stopped answering";
    case map_cut::interrupted: return "interrupted";
    case map_cut::port_failed: return "the port failed";
    case map_cut::too_late: return "the slave answers too late";
    }
    return "";
}

// A range of one address is shown as a single number: 0-9 and 12-12 give "0-9, 12".
void write_ranges(const table_map& map)
{
    if (map.range_count == 0) {
        std::fputs("none", stdout);
        return;
    }
    for (int i = 0; i < map.range_count; ++i) {
        const address_range& r = map.ranges[i];
        std::printf(i == 0 ? "%d" : ", %d", r.first);
        if (r.last != r.first)
            std::printf("-%d", r.last);
    }
}

void write_values(const table_map& map, const address_range& r)
{
    std::printf("  %s %d-%d:", table_name(map.table), r.first, r.last);
    // Bits run together as one string, such as "coils 0-3: 1011", while registers each carry their
    // address, as in " [10]=5".
    if (holds_bits(map.table)) {
        std::putchar(' ');
        for (int a = r.first; a <= r.last; ++a)
            std::putchar(map.values[a] != 0 ? '1' : '0');
    } else {
        for (int a = r.first; a <= r.last; ++a)
            std::printf(" [%d]=%u", a, unsigned{map.values[a]});
    }
    std::putchar('\n');
}

// "slave   5", and with several ports at once " on PORT" (escaped); the
// characters written.
int write_slave(int address, const char* port)
{
    int written = std::fprintf(stderr, "slave %3d", address);
    if (port != nullptr) {
        char shown[512];
        written += std::fprintf(stderr, " on %s", escape_text(port, shown, sizeof shown));
    }
    return written;
}

int write_progress(int address, const char* port, const table_map& map)
{
    int written = std::fprintf(stderr, "Mapping ");
    written += write_slave(address, port);
    written += std::fprintf(stderr, ", %s %d-%d: %d request(s), %d covered", table_name(map.table),
                            map.first, map.last, map.requests, map.covered);
    return written;
}

// Blanks over what a longer line rewritten in place left behind.
void write_blanks(int count)
{
    // A count of zero or less writes nothing, so callers may pass a plain difference without
    // checking its sign.
    for (int i = 0; i < count; ++i)
        std::fputc(' ', stderr);
}

// Whole seconds, rounded up: a time left at worst is never shown short.
long long seconds_up(std::int64_t us)
{
    // 1000000 gives 1 and 1000001 gives 2; a negative time left counts as 0.
    return us <= 0 ? 0 : (us + 999999) / 1000000;
}

} // namespace

const char* table_name(modbus_table table)
{
    switch (table) {
    case modbus_table::holding: return "holding";
    case modbus_table::input: return "input";
    case modbus_table::coils: return "coils";
    case modbus_table::discrete: return "discrete";
    }
    return "holding";
}

void print_map(standard_output& out, int address, const line_setting& line, const char* port,
               const table_map& map, bool with_values)
{
    const setting_text setting = text_of(line);
    // Holds the setting and, with several ports, the escaped port name; snprintf cuts a text that
    // is too long instead of overrunning it.
    char where[600];
    if (port != nullptr) {
        char shown[512];
        std::snprintf(where, sizeof where, "%s on %s", setting.text,
                      escape_text(port, shown, sizeof shown));
    } else
        std::snprintf(where, sizeof where, "%s", setting.text);
    // Uses stdout directly, so the flush through `out` at the end is what hands over the whole map
    // at once.
    std::printf("Map of slave %3d at %s, %s: ", address, where, table_name(map.table));
    write_ranges(map);
    // On the map's own line, so that no line of a map cut short reads as
    // a whole map.
    if (map.cut != map_cut::none)
        std::printf(" (cut short at %d: %s)", map.cut_at, cut_text(map.cut));
    std::putchar('\n');
    for (int i = 0; with_values && i < map.range_count; ++i)
        write_values(map, map.ranges[i]);
    flush_results(out);
}

int print_map_progress(int address, const char* port, const table_map& map, bool whole_line,
                       int shown_before)
{
    if (!whole_line)
        std::fputc('\r', stderr);
    int written = write_progress(address, port, map);
    char left[16];
    format_duration(seconds_up(map.worst_left_us), left, sizeof left);
    written += std::fprintf(stderr, ", %s left at worst", left);
    if (whole_line) {
        std::fputc('\n', stderr);
        // The line is finished, so the next call has nothing to blank.
        return 0;
    }
    // With 60 characters shown before and 52 now, 8 blanks cover the rest. They are not in the
    // count returned, since they leave nothing visible.
    write_blanks(shown_before - written);
    return written;
}

void print_map_done(int address, const char* port, const table_map& map, bool whole_lines,
                    int shown_before)
{
    // The old line is wiped whole before the new one is written, because the closing line may be
    // shorter than the progress it replaces. The second carriage return then brings the cursor
    // back to the start.
    if (!whole_lines && shown_before > 0) {
        std::fputc('\r', stderr);
        write_blanks(shown_before);
    }
    if (!whole_lines)
        std::fputc('\r', stderr);
    write_progress(address, port, map);
    // 1234567 microseconds become 1234 ms, shown as "1.234 s".
    const long long ms = map.elapsed_us / 1000;
    std::fprintf(stderr, " in %lld.%03lld s%s\n", ms / 1000, ms % 1000,
                 map.absent ? "; no such table (exception 1)" : "");
}

void say_map_may_take_long(int address, const char* port, const table_map& map, int baud,
                           int wait_ms)
{
    char worst[16];
    // The figure is the worst case held in the map, rounded up to whole seconds.
    format_duration(seconds_up(map.worst_left_us), worst, sizeof worst);
    std::fprintf(stderr, "kortel: mapping %s %d-%d of ", table_name(map.table), map.first,
                 map.last);
    write_slave(address, port);
    std::fprintf(stderr,
                 " may take up to %s (every address asked on its own at %d baud, waiting %d ms "
                 "for each reply); --map-range=FROM-TO,... maps only the spans given\n",
                 worst, baud, wait_ms);
}

void say_map_met_late_replies(int address, const char* port, int timeout_ms, int wait_ms)
{
    std::fputs("kortel: ", stderr);
    write_slave(address, port);
    // wait_ms appears twice: as the wait the map went over to, and as the -o value suggested for
    // the next run.
    std::fprintf(stderr,
                 " answered later than -o %d ms allows: its map waited %d ms for each reply "
                 "from then on and asked again what it could not be sure of; a longer -o (-o %d) "
                 "spares those requests\n",
                 timeout_ms, wait_ms, wait_ms);
}
