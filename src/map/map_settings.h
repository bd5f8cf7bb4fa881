// What --map asks for: which tables of each slave found, in the order
// given, over which span of addresses. Pure data, filled by the command
// line.
#pragma once

#include "modbus/tables.h"

struct map_settings {
    bool wanted; // --map, or one of its options
    modbus_table tables[modbus_table_count];
    int table_count;
    int first; // --map-range, 0-65535 unless given
    int last;
};
