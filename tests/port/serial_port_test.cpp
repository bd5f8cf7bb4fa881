// The serial kind of port against a pseudo-terminal: opening, the line it
// sets, the lock, and the settings put back on close.

#include "port/port.h"

#include "common/clock.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace {

class SerialPortOnPty : public testing::Test {
protected:
    pty_pair pty;
    port link;
    const line_setting line_115200{115200, 8, 'N', 1, nullptr};

    void SetUp() override
    {
        ASSERT_EQ(open_port(link, pty.slave_path.c_str(), line_115200), port_opening::opened);
    }
    void TearDown() override { close_port(link); }
};

line_setting line_115200_of()
{
    return line_setting{115200, 8, 'N', 1, nullptr};
}

} // namespace

TEST_F(SerialPortOnPty, LineSetupIsRawWithTheRequestedSpeedAndFlags)
{
    // A pty keeps the speed, two stop bits and odd parity as set.
    ASSERT_EQ(set_line(link, line_setting{9600, 8, 'o', 2, nullptr}), line_change::in_force);
    termios settings{};
    ASSERT_EQ(tcgetattr(link.fd, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), speed_t{B9600});
    EXPECT_EQ(cfgetispeed(&settings), speed_t{B9600});
    EXPECT_TRUE(settings.c_cflag & CSTOPB);
    EXPECT_TRUE(settings.c_cflag & PARODD);
    EXPECT_TRUE(settings.c_cflag & CREAD);
    EXPECT_TRUE(settings.c_cflag & CLOCAL);
    EXPECT_EQ(settings.c_lflag, tcflag_t{0});
    EXPECT_EQ(settings.c_iflag, tcflag_t{0});
    EXPECT_EQ(settings.c_oflag, tcflag_t{0});
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
}

TEST_F(SerialPortOnPty, SuccessfulChangeSettlesFor50msRefusedChangeReturnsAtOnce)
{
    const std::uint64_t start = now_ms();
    ASSERT_EQ(set_line(link, line_setting{19200, 8, 'N', 1, nullptr}), line_change::in_force);
    EXPECT_GE(now_ms() - start, 50U);

    // A pty cannot take even parity; when nothing else changes it refuses.
    const std::uint64_t refused = now_ms();
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_line(link, line_setting{19200, 8, 'E', 1, nullptr}), line_change::refused);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_LT(now_ms() - refused, 40U); // well short of the 50 ms settle
    EXPECT_GE(link.fd, 0);         // the port stays open
}

TEST_F(SerialPortOnPty, TheSameLineInAnotherFramingIsNotSetAgain)
{
    // 7E1 taken with the change of speed; told again alone, a pty would
    // refuse it. Only the framing changes, and the port is as it was.
    const line_setting rtu{9600, 7, 'E', 1, nullptr};
    ASSERT_EQ(set_line(link, rtu), line_change::in_force);
    line_setting ascii = rtu;
    ascii.framing = line_framing::ascii;
    ascii.framing_named = true;
    EXPECT_EQ(set_line(link, ascii), line_change::in_force);
    EXPECT_EQ(link.line_in_force.framing, line_framing::ascii);
    EXPECT_TRUE(link.line_in_force.framing_named);
    EXPECT_EQ(link.line_in_force.baud, 9600);
    EXPECT_TRUE(link.line_as_asked);
    EXPECT_EQ(set_line(link, rtu), line_change::in_force);
    EXPECT_EQ(link.line_in_force.framing, line_framing::rtu);
    // Another line is set as ever, and refused as ever.
    EXPECT_EQ(set_line(link, line_setting{9600, 8, 'E', 1, nullptr}), line_change::refused);
}

TEST(OpenPort, FailuresAreReportedAndLeaveNoPortOpen)
{
    port link;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_port(link, "/nonexistent/ttyX", line_setting{115200, 8, 'N', 1, nullptr}),
              port_opening::cannot_open);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot open /nonexistent/ttyX: No such file or directory\n");
    EXPECT_EQ(link.fd, -1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(open_port(link, "/dev/null", line_setting{115200, 8, 'N', 1, nullptr}),
              port_opening::cannot_open);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tcsetattr failed: Inappropriate ioctl for device\n");
    EXPECT_EQ(link.fd, -1);
}

namespace {

// The settings a program left on the port before the scan: cooked, with
// echo, at 9600 baud.
termios cooked_9600(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios before{};
    tcgetattr(fd, &before);
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL;
    before.c_oflag |= OPOST | ONLCR;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    tcsetattr(fd, TCSANOW, &before);
    tcgetattr(fd, &before);
    close(fd);
    return before;
}

termios settings_of(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios now{};
    tcgetattr(fd, &now);
    close(fd);
    return now;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
           && a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b)
           && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

} // namespace

TEST(OpenPort, ThePortsOwnSettingsComeBackOnClose)
{
    pty_pair pty;
    const termios before = cooked_9600(pty.slave_path);
    port link;
    ASSERT_EQ(open_port(link, pty.slave_path.c_str(), line_setting{19200, 8, 'N', 2, nullptr}),
              port_opening::opened);
    EXPECT_FALSE(same_settings(settings_of(pty.slave_path), before)); // raw while scanning
    close_port(link);
    EXPECT_TRUE(same_settings(settings_of(pty.slave_path), before));
}

TEST(OpenPort, APortLockedByAnotherProgramIsLeftAlone)
{
    pty_pair pty;
    const termios before = cooked_9600(pty.slave_path);
    const int other = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    port link;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_port(link, pty.slave_path.c_str(), line_115200_of()), port_opening::in_use);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(link.fd, -1);
    EXPECT_TRUE(same_settings(settings_of(pty.slave_path), before));
    // Once the other program lets go, the port is ours.
    close(other);
    EXPECT_EQ(open_port(link, pty.slave_path.c_str(), line_115200_of()), port_opening::opened);
    close_port(link);
}

