// Listening to a port that refuses writes, to tell the user what else is on it.
#pragma once

#include "common/line_format.h"

#include "traffic/classify.h"

// Announces the write errors, listens without writing for at most 500 ms (or
// until 256 bytes are held), and prints what was heard, all on standard
// error. Leaves the port open and its line as it was. Returns whether
// anything came, and then its kind in `heard`.
bool busy_line_listener(int port_fd, const char* port, const line_format& line,
                        traffic_kind& heard);
