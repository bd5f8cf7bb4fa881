#include "common/fd_wait.h"

#include "common/signals.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>

namespace {

// Set before the ports' threads are made, read by their waits.
std::atomic<int> watched_output{-1};
std::atomic<bool> hung_up{false};

// A pipe's write end reports POLLERR once its reader has gone, a socket
// POLLHUP; both come whatever events were asked for.
bool reader_gone(const pollfd& output)
{
    if ((output.revents & (POLLERR | POLLHUP)) == 0)
        return false;
    hung_up.store(true);
    request_stop();
    return true;
}

int wait_for(int fd, short events, const deadline& until)
{
    // Past the deadline the descriptor is still looked at once, without
    // waiting: a reply that arrived in time must count even when this
    // process was not given the processor until after the deadline.
    std::int64_t left_us = remaining_us(until);
    if (left_us < 0)
        left_us = 0;
    // A negative descriptor is not looked at.
    pollfd looked_at[2] = {{fd, events, 0}, {watched_output.load(), 0, 0}};
    const timespec timeout{static_cast<time_t>(left_us / 1000000),
                           static_cast<long>(left_us % 1000000) * 1000};
    // A port thread takes the wake of a stop here only: one that came since
    // its last look at the stop flag ends this wait at once.
    const int ready = ppoll(looked_at, 2, &timeout, wait_signal_mask());
    if (ready > 0 && looked_at[0].revents == 0 && reader_gone(looked_at[1])) {
        errno = EINTR;
        return -1;
    }
    return ready > 0 ? 1 : ready;
}

} // namespace

void watch_output_for_hang_up(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
        watched_output.store(fd);
}

bool output_hung_up()
{
    return hung_up.load();
}

bool look_for_output_hang_up()
{
    pollfd output{watched_output.load(), 0, 0};
    if (output.fd < 0 || poll(&output, 1, 0) <= 0)
        return false;
    return reader_gone(output);
}

int wait_readable(int fd, const deadline& until)
{
    return wait_for(fd, POLLIN, until);
}

int wait_writable(int fd, const deadline& until)
{
    return wait_for(fd, POLLOUT, until);
}

bool wait_for_room(int fd, const deadline& until)
{
    for (;;) {
        const int ready = wait_writable(fd, until);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR || stop_requested())
            return false;
    }
}
