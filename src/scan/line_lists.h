// The lists of line settings a sweep may be given (--bauds, --formats), read
// strictly: a list holds only entries a serial line can be set to. Pure.
#pragma once

#include "common/line_format.h"

// More than any list that makes a plan small enough to sweep.
constexpr int max_listed_settings = 64;

// "9600,19200": each entry one of 1200, 2400, 4800, 9600, 19200, 38400,
// 57600, 115200, 230400, 460800, 921600. On success fills `bauds` (at most
// `capacity`) and `count` and returns nullptr; otherwise returns the first
// entry refused (into `scratch`, `scratch_size` bytes), as typed.
const char* read_baud_list(const char* text, int* bauds, int capacity, int& count, char* scratch,
                           int scratch_size);

// "8N1,8e1,7O2": data bits 7 or 8, parity N, E or O (either case, kept as
// typed), stop bits 1 or 2. Fills the data bits, parity and stop bits of
// `formats`; the baud is left 0. Returns as read_baud_list does.
const char* read_format_list(const char* text, line_format* formats, int capacity, int& count,
                             char* scratch, int scratch_size);

// Whether a baud rate is one a list may hold.
bool listed_baud(int baud);
