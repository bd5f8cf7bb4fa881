// What a map of a slave's tables (--map) shows: on standard output each
// table's ranges, flushed at once, with -v their values, and where a map
// was cut short; on standard error the progress of the search and the time
// it took, a warning before a span that may take long, and a note when the
// slave answered late. With --json each table is an event of its own
// (json_map, among the JSON events).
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
    too_late,     // the slave answers later than the longest wait kortel gives
};

// One table's map as its search left it, and where the search is.
struct table_map {
    modbus_table table;
    int first; // the span being searched, one of `spans`
    int last;
    const address_range* spans; // every span asked for (--map-range), in order
    int span_count;
    const address_range* ranges; // in order, of every span searched so far
    int range_count;
    // By address: a register's value, or a bit's 0 or 1; meaningful only
    // inside the ranges.
    const std::uint16_t* values;
    bool absent; // the device answered exception 1: it has no such table
    map_cut cut; // and then `cut_at` is the first address the map does not know
    int cut_at;
    int requests;            // of the span: every request sent, repeats and checks included
    int covered;             // the addresses of the span known, from `first` on
    std::int64_t elapsed_us; // on the span
    // The most the rest of the span may take: every address not yet known
    // asked on its own and its reply waited out.
    std::int64_t worst_left_us;
    int table_requests; // of every span
    std::int64_t table_elapsed_us;
    bool late_replies; // replies came after the wait, and were not taken
};

// "Map of slave %3d at %s, %s: %s", the ranges as FROM-TO (N for a range of
// one) separated by ", ", or "none", and for a map cut short " (cut short at
// %d: REASON)"; with `with_values` one line per range after it, "  TABLE
// FROM-TO: [R]=V [R+1]=V ..." for registers, "  TABLE FROM-TO: 0110..." for
// bits. With several ports swept at once the port follows the setting
// (`port` not null, escaped): "Map of slave %3d at %s on %s, %s: %s".
void print_map(standard_output& out, int address, const line_setting& line, const char* port,
               const table_map& map, bool with_values);

// "Mapping slave %3d, TABLE FROM-TO: N request(s), M covered, T left at
// worst" (T as format_duration() writes it), rewritten in place as the search
// goes on, or with `whole_line` a line of its own (-v, --trace). With
// several ports at once the port follows the slave ("Mapping slave %3d on
// %s, ..."), as in every line below. A line rewritten in place blanks what
// the line before it (`shown_before` characters) leaves; returns how long
// it is (0 for a whole line).
int print_map_progress(int address, const char* port, const table_map& map, bool whole_line,
                       int shown_before);

// The line once the span is searched, "Mapping slave %3d, TABLE FROM-TO: N
// request(s), M covered in 1.234 s" and, for an absent table, "; no such
// table (exception 1)"; a whole line of its own with `whole_lines` (-v,
// --trace), where no line is rewritten, otherwise written over the
// progress line (`shown_before` characters), which it blanks first.
void print_map_done(int address, const char* port, const table_map& map, bool whole_lines,
                    int shown_before);

// Before a span that may take more than a minute: "kortel: mapping TABLE
// FROM-TO of slave %d may take up to T (every address asked on its own at
// BAUD baud, waiting N ms for each reply); --map-range=FROM-TO,... maps only
// the spans given".
void say_map_may_take_long(int address, const char* port, const table_map& map, int baud,
                           int wait_ms);

// After the slave's tables, when it answered late: "kortel: slave %d
// answered later than -o %d ms allows: its map waited W ms for each reply
// from then on and asked again what it could not be sure of; a longer -o
// (-o W) spares those requests".
void say_map_met_late_replies(int address, const char* port, int timeout_ms, int wait_ms);
