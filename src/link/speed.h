// Numeric baud rates and the terminal speed codes that set them.
#pragma once

#include <termios.h>

// The speed code for a baud rate of the table, or B0 when it has none.
speed_t speed_code(int baud);

// The speed code for `baud`; a baud rate outside the table is reported on
// standard error and runs the line at 115200.
speed_t baud_to_speed(int baud);
