#include "common/fd_wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

struct pipe_pair {
    int read_end = -1;
    int write_end = -1;
    pipe_pair()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~pipe_pair()
    {
        close(read_end);
        close(write_end);
    }
};

} // namespace

// A process that runs late reaches its wait after the deadline; what
// arrived meanwhile is there all the same, and must not be taken for
// silence.
TEST(FdWait, BytesThatCameBeforeALateLookAreSeen)
{
    pipe_pair p;
    ASSERT_GE(p.read_end, 0);
    ASSERT_EQ(write(p.write_end, "x", 1), 1);
    EXPECT_EQ(wait_readable(p.read_end, deadline_after_ms(-50)), 1);
    EXPECT_EQ(wait_writable(p.write_end, deadline_after_ms(-50)), 1);
}

TEST(FdWait, NothingThereEndsAtTheDeadline)
{
    pipe_pair p;
    ASSERT_GE(p.read_end, 0);
    EXPECT_EQ(wait_readable(p.read_end, deadline_after_ms(-50)), 0);
    const deadline soon = deadline_after_ms(20);
    EXPECT_EQ(wait_readable(p.read_end, soon), 0);
    EXPECT_LE(remaining_us(soon), 0);
}
