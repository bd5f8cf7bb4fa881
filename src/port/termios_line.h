// A line setting as the terminal interface takes it. Pure but for the one
// call that applies it.
#pragma once

#include "common/line_setting.h"

#include <termios.h>

// The control flags of `line`: receiver on, no modem lines, data bits,
// parity (the letter as typed, either case) and stop bits.
tcflag_t control_flags(const line_setting& line);

// Builds the whole terminal setting from nothing, so that no earlier owner
// of the port leaves a flag behind: raw bytes both ways, reads that return
// what has come. Flushes both ways and applies it at once; false when the
// port refuses it.
bool apply_line_setting(int fd, const line_setting& line, bool beyond_115200);
