// What a map of a slave's tables (--map) shows: on standard output each
// table's ranges, flushed at once, with -v their values, and the line that
// ends a map cut short; on standard error the progress of the search and
// the time it took; with --json one object per table.
#pragma once

#include "common/line_setting.h"
#include "modbus/tables.h"
#include "report/output.h"

#include <cstdint>

// "holding", "input", "coils" or "discrete", as --map-tables spells them.
const char* table_name(modbus_table table);

// Why a map ended before its span did.
enum class map_cut {
    none,
    slave_silent, // the slave stopped answering altogether
    interrupted,  // a signal, or nobody reads standard output any more
    port_failed,  // the request could not be sent, or the port read
};

// One table's map as its search left it.
struct table_map {
    modbus_table table;
    int first; // the span asked for
    int last;
    const address_range* ranges; // in order
    int range_count;
    // By address: a register's value, or a bit's 0 or 1; meaningful only
    // inside the ranges.
    const std::uint16_t* values;
    bool absent; // the device answered exception 1: it has no such table
    map_cut cut; // and then `cut_at` is the first address the map does not know
    int cut_at;
    int requests; // every request sent, repeats and checks included
    int covered;  // the addresses known, from `first` on
    std::int64_t elapsed_us;
};

// "Map of slave %3d at %s, %s: %s", the ranges as FROM-TO (N for a range of
// one) separated by ", ", or "none"; with `with_values` one line per range
// after it, "  TABLE FROM-TO: [R]=V [R+1]=V ..." for registers,
// "  TABLE FROM-TO: 0110..." for bits; for a map cut short, last,
// "Map of slave %3d at %s, %s cut short at %d: REASON". With several ports
// swept at once the port follows the setting (`port` not null, escaped):
// "Map of slave %3d at %s on %s, %s: %s".
void print_map(standard_output& out, int address, const line_setting& line, const char* port,
               const table_map& map, bool with_values);

// "\rMapping slave %3d, TABLE FROM-TO: N request(s), M covered", rewritten in
// place as the search goes on.
void print_map_progress(int address, const table_map& map);

// The same line once the search is over, with the time it took ("in 1.234
// s") and, for an absent table, that it is absent; a whole line of its own
// with `whole_lines` (-v, --trace), where no line is rewritten.
void print_map_done(int address, const table_map& map, bool whole_lines);

// {"event":"map","port":P,"address":N,"baud":N,"format":"8N1",
//  "table":"holding","function":3,"from":F,"to":T,"table_absent":B,
//  "ranges":[{"from":F,"to":T,"values":[...]},...],"requests":N,
//  "elapsed_seconds":X,"complete":B}, and for a map cut short
//  "cut_at":N,"cut_reason":"slave_silent"|"interrupted"|"port_failed".
void json_map(standard_output& out, const char* port, int address, const line_setting& line,
              const table_map& map);
