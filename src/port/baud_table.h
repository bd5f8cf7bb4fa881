// Numeric baud rates and the terminal speed codes that set them: the one
// table of the rates a line can be set to.
#pragma once

#include <cstddef>
#include <termios.h>

// How many rates the table holds, 1200 to 921600.
constexpr std::size_t baud_table_size = 11;

// The rate at `index` (0 to baud_table_size - 1), slowest first.
int baud_at(std::size_t index);

// The speed code for a baud rate of the table, or B0 when it has none. The
// rates above 115200 (230400, 460800, 921600) are in it only when
// `beyond_115200`: they are for sweeps given with --bauds.
speed_t speed_code(int baud, bool beyond_115200 = false);

// The rate a line set to `baud` runs at: baud_to_speed() runs a rate it
// has no code for at 115200.
int running_baud(int baud, bool beyond_115200 = false);

// The baud rate a speed code runs a line at, for any code the terminal
// interface has (a driver may fall back to one outside the table); 0 for B0
// or a code it does not know.
int baud_of_speed(speed_t code);

// The speed code for `baud`; a baud rate outside the table is reported on
// standard error and runs the line at 115200.
speed_t baud_to_speed(int baud, bool beyond_115200 = false);
