// What the scan says about its ports on standard error: why one cannot be
// opened, set or written to, and that it is skipped.
#pragma once

#include "common/line_setting.h"
#include "modbus/exchange_result.h"

// "Cannot open PATH: REASON"
void say_cannot_open(const char* path, int error);

// "tcsetattr failed: REASON"
void say_line_refused(int error);

// "Unsupported baud rate: N"
void say_unsupported_baud(int baud);

// "Failed to reconfigure port to 9600-8E1"; with several ports swept at
// once "... to 9600-8E1 on PORT" (`port` not null, escaped).
void say_line_change_failed(const line_setting& line, const char* port);

// "kortel: PATH did not take 115200-7O2: it runs at 115200-8N2" once a
// port opened for one setting alone runs at another.
void say_line_not_taken(const char* port, const line_setting& asked, const line_setting& running);

enum class skip_reason { cannot_open, in_use, cannot_connect, rs485_refused };

// "kortel: skipping PATH (...)": `detail` is the gateway's failure (escaped
// here) or, for RS-485, the system's reason.
void say_skipping(const char* port, skip_reason reason, const char* detail);

// "kortel: skipping port PATH." once a port is given up mid-sweep.
void say_port_given_up(const char* port);

// "\nWrite error at address N: ..." for a request that did not go out whole.
void say_write_error(int address, const exchange_result& result);
