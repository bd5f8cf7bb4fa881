// Every unit answering alike. A device on the network that is not a gateway
// (a native Modbus TCP device) ignores the unit identifier and answers each
// one with its single data set, so a sweep lists every unit as a slave. This
// unit watches the answers of one sweep and, when every unit of at least
// two answered alike, says so once the sweep is over.
#pragma once

#include "modbus/exchange_result.h"

struct alike_units {
    int found;                // slaves found in the sweep
    bool alike;               // every one answered as the first did
    exchange_outcome outcome; // the first one's answer: values or an exception
    int exception_code;
    int value_count;
    std::uint16_t values[max_register_count];
};

// Starts watching a sweep.
void begin_alike_units(alike_units& units);

// Counts one slave found (with values, or with an exception that counts).
void note_found_unit(alike_units& units, const exchange_result& result);

// Whether a sweep of `unit_count` units found every one of them, at least
// two, all with the same answer (report/run_messages.h says so).
bool every_unit_alike(const alike_units& units, int unit_count);
