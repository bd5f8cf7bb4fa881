// Mapping the tables of one slave the scan found (--map): each table's
// search (map/map_search.h) driven through exchange/'s ask() on the port,
// with the silence after every exchange kept as the scan keeps it and the
// scan's timeout (-o) for every reply, and each table shown as soon as it
// is known (report/map_messages.h).
//
// A table ends early when a stop is asked for (a signal, or nobody reads
// standard output any more), when the port fails (a request that cannot be
// sent, a read that fails, a gateway that cannot be reached again), or when
// the slave stops answering altogether; its map then says where it was cut
// short, and the slave's other tables are not asked for.
#pragma once

#include "common/line_setting.h"
#include "exchange/exchange.h"
#include "map/map_search.h"
#include "map/map_settings.h"
#include "port/port.h"
#include "report/output.h"

#include <cstdint>
#include <type_traits>

// What the map of one table holds while it is searched and shown: the run
// keeps one, and maps every table of every slave in it in turn. Large
// (256 KiB) and trivial, so that zero-filled storage costs memory only
// where a map is written.
struct map_storage {
    map_search search;
    std::uint16_t values[table_address_count]; // by address; 0 or 1 for bits
};
static_assert(std::is_trivially_default_constructible_v<map_storage>);

// The slave to map and how the run shows it.
struct map_target {
    const char* port_path;
    int address;
    line_setting line;
    int timeout_ms;
    // The request that found the slave: asked again to learn whether the
    // slave still answers at all when its blocks go unanswered.
    const std::uint8_t* found_by;
    int found_by_length;
    bool with_values; // -v: the values of every range
    bool json;        // --json: an object per table in place of the text
    bool whole_lines; // -v or --trace: no progress line rewritten in place
    bool name_port;   // --parallel: the map's lines name the port
};

// Maps the tables `settings` asks for, one after the other.
void map_slave(exchange& x, port& p, const map_settings& settings, const map_target& target,
               map_storage& storage, standard_output& out);
