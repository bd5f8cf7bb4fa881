// Mapping the tables of one slave the scan found (--map): each table's
// search (map/map_search.h) driven through exchange/'s ask() on the port,
// with the silence after every exchange kept as the scan keeps it and the
// scan's timeout (-o) for every reply, and each table shown as soon as it
// is known (report/map_messages.h).
//
// Each table's spans (--map-range) are searched in turn, each with a
// progress line on standard error (rewritten in place, or with -v a line
// of its own every few seconds) that says how long the rest of the span
// may take at worst; before the first span of a port that may take more
// than a minute, a line says so.
//
// A slave that answers later than the wait must never have its late reply
// taken for another request's: the requests go out as map/late_replies.h
// allows, and a late reply, once seen, lengthens the wait for that slave,
// lets every reply still owed come while nothing is asked, and asks again
// whatever was judged from silence alone. The map then ends with a line
// that says so. A Modbus TCP gateway numbers its replies, which no late one
// can then pass for another's.
//
// A table ends early when a stop is asked for (a signal, or nobody reads
// standard output any more), when the port fails (a request that cannot be
// sent, a read that fails, a gateway that cannot be reached again), when
// the slave stops answering altogether, or when it answers later than the
// longest wait; its map then says where it was cut short, and the slave's
// other tables are not asked for.
#pragma once

#include "common/line_setting.h"
#include "exchange/exchange.h"
#include "map/map_search.h"
#include "map/map_settings.h"
#include "port/port.h"
#include "report/output.h"
#include "report/shared_state.h"

#include <cstdint>
#include <type_traits>

// What the map of one table holds while it is searched and shown: the run
// keeps one, and maps every table of every slave in it in turn. Large
// (256 KiB) and trivial, so that zero-filled storage costs memory only
// where a map is written.
struct map_storage {
    map_search search;
    std::uint16_t values[table_address_count]; // by address; 0 or 1 for bits
    bool said_long;                            // the port's maps were said to take long
};
static_assert(std::is_trivially_default_constructible_v<map_storage>);

// The slave to map and how the run shows it.
struct map_target {
    const char* port_path;
    int address;
    line_setting line;
    int timeout_ms;
    // The request that found the slave (a read, 8 bytes): asked again to
    // learn whether the slave still answers at all when its blocks go
    // unanswered.
    const std::uint8_t* found_by;
    bool found_by_data; // it was answered with data, not an exception
    // When an earlier sending of it that got no reply went out (0: none
    // did): that reply may still come.
    std::int64_t unanswered_since_us;
    bool with_values; // -v: the values of every range
    bool json;        // --json: an object per table in place of the text
    bool whole_lines; // -v or --trace: no progress line rewritten in place
    bool no_progress; // --parallel without -v: the run's progress line only
    bool name_port;   // --parallel: the map's lines name the port
    // The run's shared state: each of the map's lines is written under its
    // lock, and ports swept at once have their progress line ended first.
    run_shared* shared;
};

// Maps the tables `settings` asks for, one after the other.
void map_slave(exchange& x, port& p, const map_settings& settings, const map_target& target,
               map_storage& storage, standard_output& out);
