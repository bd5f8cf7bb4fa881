// What a port made of a line setting, read back: the comparison and the
// setting named in its place, on terminal settings built by hand (the
// standard's flag words), and on a pseudo-terminal.

#include "port/termios_line.h"

#include "port/baud_table.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

termios read_back(speed_t speed, tcflag_t format)
{
    termios t{};
    t.c_cflag = CREAD | CLOCAL | format;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

std::string text(const line_setting& l)
{
    return std::to_string(l.baud) + "-" + static_cast<char>('0' + l.data_bits)
           + static_cast<char>(l.parity) + static_cast<char>('0' + l.stop_bits);
}

constexpr readback_scope real_line{true};
constexpr readback_scope pseudo_terminal{false};

} // namespace

TEST(LineReadBack, WhatADriverDroppedIsNamed)
{
    const struct {
        const char* name;
        line_setting asked;
        termios running;
        readback_scope scope;
        bool as_asked;
        const char* named; // when not as asked
    } cases[] = {
        {"all kept", {9600, 7, 'O', 2}, read_back(B9600, CS7 | PARENB | PARODD | CSTOPB), real_line,
         true, ""},
        {"parity dropped", {9600, 8, 'E', 1}, read_back(B9600, CS8), real_line, false, "9600-8N1"},
        {"odd made even", {9600, 8, 'o', 1}, read_back(B9600, CS8 | PARENB), real_line, false,
         "9600-8E1"},
        {"7 bits made 8", {19200, 7, 'E', 1}, read_back(B19200, CS8 | PARENB), real_line, false,
         "19200-8E1"},
        {"second stop bit dropped", {19200, 8, 'N', 2}, read_back(B19200, CS8), real_line, false,
         "19200-8N1"},
        {"rate kept from before", {57600, 8, 'N', 1}, read_back(B38400, CS8), real_line, false,
         "38400-8N1"},
        {"a rate outside the table", {115200, 8, 'N', 1}, read_back(B300, CS8), real_line, false,
         "300-8N1"},
        // A pty has no line: parity and size are not asked of it.
        {"pty, even parity", {9600, 8, 'E', 1}, read_back(B9600, CS8), pseudo_terminal, true, ""},
        {"pty, 7 bits", {9600, 7, 'e', 1}, read_back(B9600, CS8), pseudo_terminal, true, ""},
        {"pty, stop bit dropped", {9600, 7, 'e', 2}, read_back(B9600, CS8), pseudo_terminal, false,
         "9600-7E1"},
        {"pty, rate", {9600, 8, 'N', 1}, read_back(B4800, CS8), pseudo_terminal, false, "4800-8N1"},
    };
    for (const auto& c : cases) {
        termios asked = read_back(speed_code(c.asked.baud), control_flags(c.asked));
        EXPECT_EQ(runs_as_asked(asked, c.running, c.scope), c.as_asked) << c.name;
        if (!c.as_asked) {
            EXPECT_EQ(text(running_setting(c.running, c.asked, c.scope)), c.named) << c.name;
        }
    }
}

TEST(LineReadBack, SpeedsOfTheTableAndBeyondAreNamed)
{
    EXPECT_EQ(baud_of_speed(B9600), 9600);
    EXPECT_EQ(baud_of_speed(B921600), 921600);
    EXPECT_EQ(baud_of_speed(B50), 50);
    EXPECT_EQ(baud_of_speed(B4000000), 4000000);
    EXPECT_EQ(baud_of_speed(B0), 0);
}

TEST(LineReadBack, APseudoTerminalTakesEveryFormatItCanHold)
{
    pty_pair pty;
    const int fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    line_setting running{};
    // The kernel clears a pty's parity and keeps 8 bits: not held against it.
    EXPECT_EQ(apply_line_setting(fd, line_setting{19200, 7, 'E', 2}, false, running),
              line_outcome::taken);
    EXPECT_EQ(apply_line_setting(fd, line_setting{9600, 8, 'O', 1}, false, running),
              line_outcome::taken);
    close(fd);
}
