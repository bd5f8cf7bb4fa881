// A line setting as the terminal interface takes it, and what the port made
// of it. tcsetattr() succeeds when any one of the changes was applied, and a
// driver may drop a parity, a second stop bit or a character size without a
// word: the setting is read back after every change, and the messages name
// the setting the port runs at, never one it did not take.
#pragma once

#include "common/line_setting.h"

#include <termios.h>

// The control flags of `line`: receiver on, no modem lines, data bits,
// parity (the letter as typed, either case) and stop bits.
tcflag_t control_flags(const line_setting& line);

// What a change of line came to.
enum class line_outcome {
    taken,         // the port runs at the setting asked
    refused,       // tcsetattr() failed: errno says why
    other_setting, // the port took part of it: it runs at another setting
};

// Whether the port's character format can be read back. A pseudo-terminal
// has no line: its kernel clears the parity and keeps 8 data bits whatever
// it is asked, so those two are not compared there. Pure.
struct readback_scope {
    bool format; // data bits and parity
};

// Whether `running` (read back) is the setting `asked` was built into: the
// speeds and the stop bits always, the data bits and parity where `scope`
// says the port can tell. Pure.
bool runs_as_asked(const termios& asked, const termios& running, readback_scope scope);

// The setting a port read back as `running` runs at, named as messages name
// a setting: the parity letter upper case. What the port cannot tell (see
// readback_scope) is taken from `asked`. Pure.
line_setting running_setting(const termios& running, const line_setting& asked,
                             readback_scope scope);

// Builds the whole terminal setting from nothing, so that no earlier owner
// of the port leaves a flag behind: raw bytes both ways, reads that return
// what has come. Flushes both ways, applies it at once and reads it back;
// `running` is the setting the port runs at when it did not take `line`
// whole.
line_outcome apply_line_setting(int fd, const line_setting& line, bool beyond_115200,
                                line_setting& running);
