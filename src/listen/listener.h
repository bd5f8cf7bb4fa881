// Listening to a port that refuses writes, to tell the user what else is on it.
#pragma once

#include "common/line_setting.h"
#include "listen/classify.h"
#include "port/port.h"

// Announces the write errors, listens without writing for at most 500 ms (or
// until 256 bytes are held), and prints what was heard, all on standard
// error. Leaves the port open and its line as it was. Returns whether
// anything came, and then its kind in `heard`.
bool busy_line_listener(port& p, const line_setting& line, traffic_kind& heard);
