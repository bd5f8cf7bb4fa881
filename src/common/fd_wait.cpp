#include "common/fd_wait.h"

#include <ctime>
#include <poll.h>

namespace {

int wait_for(int fd, short events, const deadline& until)
{
    const std::int64_t left_us = remaining_us(until);
    if (left_us <= 0)
        return 0;
    pollfd port{fd, events, 0};
    const timespec timeout{static_cast<time_t>(left_us / 1000000),
                           static_cast<long>(left_us % 1000000) * 1000};
    const int ready = ppoll(&port, 1, &timeout, nullptr);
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
