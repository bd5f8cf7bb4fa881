// The lists of line settings a sweep may be given (--bauds, --formats), read
// strictly: a list holds only entries a serial line can be set to. Pure.
//
// A list holds each setting once, in the order of its first entry: an entry
// given again adds nothing, however often it comes, so that no number of
// entries is too many.
#pragma once

#include "common/line_setting.h"
#include "scan/settings.h"

// "9600,19200": each entry one of 1200, 2400, 4800, 9600, 19200, 38400,
// 57600, 115200, 230400, 460800, 921600. On success fills `bauds` and
// `count` and returns nullptr; otherwise returns the first entry refused
// (into `scratch`, `scratch_size` bytes), as typed.
const char* read_baud_list(const char* text, int (&bauds)[max_listed_settings], int& count,
                           char* scratch, int scratch_size);

// What a format may be made of: one character of each, the parity letter
// in either case.
constexpr char format_data_bits[] = "78";
constexpr char format_parities[] = "NEO";
constexpr char format_stop_bits[] = "12";

// "8N1,8e1,7O2": data bits 7 or 8, parity N, E or O (either case, kept as
// typed; 8e1 after 8E1 is the same setting), stop bits 1 or 2. Fills the
// data bits, parity and stop bits of `formats`; the baud is left 0. Returns
// as read_baud_list does.
const char* read_format_list(const char* text, line_setting (&formats)[max_listed_settings],
                             int& count, char* scratch, int scratch_size);

// "rtu,ascii": the framings a sweep is given (--framing), each "rtu" or
// "ascii" in either case, in the order given. Returns as read_baud_list
// does.
const char* read_framing_list(const char* text, line_framing (&framings)[max_framings], int& count,
                              char* scratch, int scratch_size);

// Whether a baud rate is one a list may hold.
bool listed_baud(int baud);
