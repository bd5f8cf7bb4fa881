#include "common/fd_wait.h"

#include "common/signals.h"

#include <cerrno>
#include <ctime>
#include <poll.h>

namespace {

int wait_for(int fd, short events, const deadline& until)
{
    // Past the deadline the descriptor is still looked at once, without
    // waiting: a reply that arrived in time must count even when this
    // process was not given the processor until after the deadline.
    std::int64_t left_us = remaining_us(until);
    if (left_us < 0)
        left_us = 0;
    pollfd port{fd, events, 0};
    const timespec timeout{static_cast<time_t>(left_us / 1000000),
                           static_cast<long>(left_us % 1000000) * 1000};
    // A port thread takes the wake of a stop here only: one that came since
    // its last look at the stop flag ends this wait at once.
    const int ready = ppoll(&port, 1, &timeout, wait_signal_mask());
    return ready > 0 ? 1 : ready;
}

} // namespace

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
