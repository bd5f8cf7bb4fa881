// Numeric baud rates and the terminal speed codes that set them.
#pragma once

#include <termios.h>

// The speed code for a baud rate of the table, or B0 when it has none. The
// rates above 115200 (230400, 460800, 921600) are in it only when
// `beyond_115200`: they are for sweeps given with --bauds.
speed_t speed_code(int baud, bool beyond_115200 = false);

// The speed code for `baud`; a baud rate outside the table is reported on
// standard error and runs the line at 115200.
speed_t baud_to_speed(int baud, bool beyond_115200 = false);
