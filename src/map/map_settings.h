// What --map asks for: which tables of each slave found, in the order
// given, over which spans of addresses. Pure data, filled by the command
// line.
#pragma once

#include "modbus/tables.h"

// The spans a --map-range list may hold once those that overlap or touch
// are joined.
constexpr int most_map_spans = 64;

struct map_settings {
    bool wanted; // --map, or one of its options
    modbus_table tables[modbus_table_count];
    int table_count;
    // --map-range, 0-65535 unless given: in order, none overlapping or
    // adjacent to the next.
    address_range spans[most_map_spans];
    int span_count;
};
