// The pty pair of the tests, and how their reads take a hung-up line.

#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Opens the slave side of `pty`, writes `text` on it and closes it again,
// as a device that says its last words and is unplugged.
void last_words_then_close(const pty_pair& pty, const std::string& text)
{
    const int slave = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0) << std::strerror(errno);
    ASSERT_EQ(write(slave, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(slave);
}

} // namespace

TEST(PtyPair, ReadOfAHungUpLineGivesWhatCameThenTheEnd)
{
    pty_pair pty;
    last_words_then_close(pty, "bye");

    std::string got;
    char buffer[64];
    ssize_t n = 0;
    // Bounded: three bytes come in at most three reads, then the end.
    for (int reads = 0; reads < 8; ++reads) {
        n = read_pty(pty.master_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0) << std::strerror(errno);
    EXPECT_EQ(got, "bye");

    // What the kernel says there, which a plain read() would report as a
    // failure: the master side of a pty whose slave side closed reads EIO.
    errno = 0;
    EXPECT_EQ(read(pty.master_fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(read_pty(pty.master_fd, buffer, sizeof buffer), 0);
}

TEST(PtyPair, ReadOfAnOpenLineWithNothingToReadIsNoEnd)
{
    pty_pair pty;
    const int slave = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0) << std::strerror(errno);
    ASSERT_EQ(fcntl(pty.master_fd, F_SETFL, fcntl(pty.master_fd, F_GETFL) | O_NONBLOCK), 0);
    char buffer[16];
    errno = 0;
    EXPECT_EQ(read_pty(pty.master_fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(slave);
}

TEST(PtyPair, OtherReadFailuresStayFailures)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    char buffer[16];
    errno = 0;
    // The write end of a pipe cannot be read: EBADF, which is no hang-up.
    EXPECT_EQ(read_pty(ends[1], buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    close(ends[0]);
    close(ends[1]);
}
