// The command line: the program's only source of settings.
#pragma once

#include "scan/settings.h"

#include <cstddef>

// Fills `settings` from the arguments and returns true, or writes the usage
// text or an error to standard error, sets `exit_status` (0 after -h, 1 after
// an error) and returns false: the process should then end with it.
bool parse_command_line(int argc, char** argv, scan_settings& settings, int& exit_status);

// Reads a whole decimal number from `low` to `high` and nothing else into
// `value`; false for anything else. The long options are read this way.
bool read_strict_number(const char* text, int low, int high, int& value);

// Reads a number as atoi does (leading blanks, one sign, digits up to the
// first non-digit, 0 without digits), saturating at the limits of int.
int read_number(const char* text);
