// Asking a slave that answered who it is, on the line as it is set: first
// Read Device Identification (the basic objects, then the regular ones when
// the device offers them), and Report Server ID when that brings nothing.
#pragma once

#include "exchange/exchange.h"
#include "modbus/device_identity.h"
#include "port/port.h"

// Fills `identity` (source none when the device said nothing usable). Each
// request goes out after the Modbus silence, and waits the larger of the
// probe's timeout and a second for its answer; a stream that says "more
// follows" is followed for 8 requests at most.
// Allocates nothing; stops early when a stop is asked for.
void ask_identity(exchange& x, port& p, int address, int timeout_ms, device_identity& identity);
