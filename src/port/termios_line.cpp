#include "port/termios_line.h"

#include "port/baud_table.h"

#include <cstring>

tcflag_t control_flags(const line_setting& line)
{
    tcflag_t flags = CREAD | CLOCAL; // receiver on; no modem lines to wait for
    flags |= line.data_bits == 7 ? CS7 : CS8;
    if (line.parity == 'E' || line.parity == 'e')
        flags |= PARENB;
    else if (line.parity == 'O' || line.parity == 'o')
        flags |= PARENB | PARODD;
    if (line.stop_bits == 2)
        flags |= CSTOPB;
    return flags;
}

bool apply_line_setting(int fd, const line_setting& line, bool beyond_115200)
{
    termios settings;
    std::memset(&settings, 0, sizeof settings);
    settings.c_cflag = control_flags(line);
    const speed_t speed = baud_to_speed(line.baud, beyond_115200);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    // No input or output processing, no canonical mode, no echo, no signal
    // characters and no flow control. A read returns what has arrived
    // without waiting for more; the reply wait does the waiting.
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    tcflush(fd, TCIOFLUSH);
    return tcsetattr(fd, TCSANOW, &settings) >= 0;
}
