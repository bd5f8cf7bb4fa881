#include "port/termios_line.h"

#include "port/baud_table.h"

#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// The character devices of pseudo-terminal slaves: the Unix 98 ones
// (/dev/pts/N, majors 136 to 143) and the legacy BSD ones (major 3).
constexpr unsigned int first_pts_major = 136;
constexpr unsigned int last_pts_major = 143;
constexpr unsigned int bsd_pty_slave_major = 3;

bool pseudo_terminal(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    const unsigned int device_major = major(status.st_rdev);
    return (device_major >= first_pts_major && device_major <= last_pts_major)
           || device_major == bsd_pty_slave_major;
}

termios termios_of(const line_setting& line, bool beyond_115200)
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
    return settings;
}

int data_bits_of(tcflag_t flags)
{
    switch (flags & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

unsigned char parity_of(tcflag_t flags)
{
    if ((flags & PARENB) == 0)
        return 'N';
    return (flags & PARODD) != 0 ? 'O' : 'E';
}

} // namespace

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

bool runs_as_asked(const termios& asked, const termios& running, readback_scope scope)
{
    if (cfgetospeed(&running) != cfgetospeed(&asked)
        || cfgetispeed(&running) != cfgetispeed(&asked))
        return false;
    if ((running.c_cflag & CSTOPB) != (asked.c_cflag & CSTOPB))
        return false;
    if (!scope.format)
        return true;
    return data_bits_of(running.c_cflag) == data_bits_of(asked.c_cflag)
           && parity_of(running.c_cflag) == parity_of(asked.c_cflag);
}

line_setting running_setting(const termios& running, const line_setting& asked,
                             readback_scope scope)
{
    line_setting line = asked;
    line.baud = baud_of_speed(cfgetospeed(&running));
    line.stop_bits = (running.c_cflag & CSTOPB) != 0 ? 2 : 1;
    if (scope.format) {
        line.data_bits = data_bits_of(running.c_cflag);
        line.parity = parity_of(running.c_cflag);
    } else if (line.parity == 'n' || line.parity == 'e' || line.parity == 'o') {
        line.parity = static_cast<unsigned char>(line.parity - 'a' + 'A');
    }
    return line;
}

line_outcome apply_line_setting(int fd, const line_setting& line, bool beyond_115200,
                                line_setting& running)
{
    const termios asked = termios_of(line, beyond_115200);
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &asked) < 0)
        return line_outcome::refused;
    termios now{};
    // A port that cannot say what it runs at is taken at its word.
    if (tcgetattr(fd, &now) != 0)
        return line_outcome::taken;
    const readback_scope scope{!pseudo_terminal(fd)};
    if (runs_as_asked(asked, now, scope))
        return line_outcome::taken;
    running = running_setting(now, line, scope);
    return line_outcome::other_setting;
}
