// The table a second stop signal's quick exit reads: every serial port open
// at that moment gets the settings it had before it was opened, and a port
// closed before then is not touched. The quick exit ends the process, so it
// is played in a child (a death test).

#include "port/saved_settings.h"

#include "port/port.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A terminal program's settings: cooked, with echo, at 9600 baud, as the
// port would be left by one; read back as the terminal holds them.
termios cook(const pty_pair& pty)
{
    const int fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    tcgetattr(fd, &t);
    t.c_iflag |= ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    tcgetattr(fd, &t);
    close(fd);
    return t;
}

bool same_settings(const pty_pair& pty, const termios& expected)
{
    const int fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios now{};
    tcgetattr(fd, &now);
    close(fd);
    return now.c_iflag == expected.c_iflag && now.c_oflag == expected.c_oflag
           && now.c_cflag == expected.c_cflag && now.c_lflag == expected.c_lflag
           && cfgetispeed(&now) == cfgetispeed(&expected)
           && cfgetospeed(&now) == cfgetospeed(&expected)
           && std::memcmp(now.c_cc, expected.c_cc, sizeof now.c_cc) == 0;
}

// Two ports open and changed, a third opened, closed and set otherwise
// since by someone else; then the quick exit's action, as the handler
// runs it. Exits 0 when the two open ports have their settings back and
// the closed one was left as it was.
void quick_exit_with_two_ports_open()
{
    pty_pair first, second, closed;
    const termios first_before = cook(first);
    const termios second_before = cook(second);
    cook(closed);
    port a, b, c;
    const line_setting line{19200, 8, 'E', 2, nullptr};
    if (open_port(c, closed.slave_path.c_str(), line) != port_opening::opened
        || open_port(a, first.slave_path.c_str(), line) != port_opening::opened)
        _exit(2);
    close_port(c);
    // Another program's settings since: not this process's to put back.
    const int other = open(closed.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios raw{};
    tcgetattr(other, &raw);
    cfmakeraw(&raw);
    cfsetospeed(&raw, B4800);
    tcsetattr(other, TCSANOW, &raw);
    tcgetattr(other, &raw);
    if (open_port(b, second.slave_path.c_str(), line) != port_opening::opened
        || set_line(b, line_setting{38400, 8, 'N', 1, nullptr}) != line_change::in_force)
        _exit(2);
    if (same_settings(first, first_before) || same_settings(second, second_before))
        _exit(3); // nothing to put back: the test would prove nothing
    put_back_saved_settings();
    const bool first_back = same_settings(first, first_before);
    const bool second_back = same_settings(second, second_before);
    const bool closed_untouched = same_settings(closed, raw);
    std::fprintf(stderr, "first %d second %d closed %d\n", first_back, second_back,
                 closed_untouched);
    _exit(first_back && second_back && closed_untouched ? 0 : 1);
}

} // namespace

TEST(SavedSettingsDeathTest, TheQuickExitPutsBackEveryOpenPortAndNoOther)
{
    EXPECT_EXIT(quick_exit_with_two_ports_open(), testing::ExitedWithCode(0),
                "first 1 second 1 closed 1");
}
