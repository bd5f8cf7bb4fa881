#include "report/map_messages.h"

#include "common/escape.h"
#include "report/json_events.h"
#include "report/json_writer.h"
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
    }
    return "";
}

const char* cut_key(map_cut cut)
{
    switch (cut) {
    case map_cut::none: return "";
    case map_cut::slave_silent: return "slave_silent";
    case map_cut::interrupted: return "interrupted";
    case map_cut::port_failed: return "port_failed";
    }
    return "";
}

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

void write_progress(int address, const table_map& map)
{
    std::fprintf(stderr, "Mapping slave %3d, %s %d-%d: %d request(s), %d covered", address,
                 table_name(map.table), map.first, map.last, map.requests, map.covered);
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
    char where[600];
    if (port != nullptr) {
        char shown[512];
        std::snprintf(where, sizeof where, "%s on %s", setting.text,
                      escape_text(port, shown, sizeof shown));
    } else
        std::snprintf(where, sizeof where, "%s", setting.text);
    std::printf("Map of slave %3d at %s, %s: ", address, where, table_name(map.table));
    write_ranges(map);
    std::putchar('\n');
    for (int i = 0; with_values && i < map.range_count; ++i)
        write_values(map, map.ranges[i]);
    if (map.cut != map_cut::none)
        std::printf("Map of slave %3d at %s, %s cut short at %d: %s\n", address, where,
                    table_name(map.table), map.cut_at, cut_text(map.cut));
    flush_results(out);
}

void print_map_progress(int address, const table_map& map)
{
    std::fputc('\r', stderr);
    write_progress(address, map);
}

void print_map_done(int address, const table_map& map, bool whole_lines)
{
    if (!whole_lines)
        std::fputc('\r', stderr);
    write_progress(address, map);
    const long long ms = map.elapsed_us / 1000;
    std::fprintf(stderr, " in %lld.%03lld s%s\n", ms / 1000, ms % 1000,
                 map.absent ? "; no such table (exception 1)" : "");
}

void json_map(standard_output& out, const char* port, int address, const line_setting& line,
              const table_map& map)
{
    json_writer w = json_start(stdout);
    json_begin_object(w);
    json_key(w, "event");
    json_string(w, "map");
    json_key(w, "port");
    json_string(w, port);
    json_key(w, "address");
    json_integer(w, address);
    json_line_setting(w, line);
    json_key(w, "table");
    json_string(w, table_name(map.table));
    json_key(w, "function");
    json_integer(w, read_function_of(map.table));
    json_key(w, "from");
    json_integer(w, map.first);
    json_key(w, "to");
    json_integer(w, map.last);
    json_key(w, "table_absent");
    json_bool(w, map.absent);
    json_key(w, "ranges");
    json_begin_array(w);
    for (int i = 0; i < map.range_count; ++i) {
        const address_range& r = map.ranges[i];
        json_begin_object(w);
        json_key(w, "from");
        json_integer(w, r.first);
        json_key(w, "to");
        json_integer(w, r.last);
        json_key(w, "values");
        json_begin_array(w);
        for (int a = r.first; a <= r.last; ++a)
            json_integer(w, map.values[a]);
        json_end_array(w);
        json_end_object(w);
    }
    json_end_array(w);
    json_key(w, "requests");
    json_integer(w, map.requests);
    json_key(w, "elapsed_seconds");
    json_milli(w, map.elapsed_us / 1000);
    json_key(w, "complete");
    json_bool(w, map.cut == map_cut::none);
    if (map.cut != map_cut::none) {
        json_key(w, "cut_at");
        json_integer(w, map.cut_at);
        json_key(w, "cut_reason");
        json_string(w, cut_key(map.cut));
    }
    json_end_object(w);
    std::fputc('\n', stdout);
    flush_results(out);
}
