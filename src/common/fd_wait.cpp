#include "common/fd_wait.h"

#include <ctime>
#include <poll.h>

int wait_readable(int fd, const deadline& until)
{
    const std::int64_t left_us = remaining_us(until);
    if (left_us <= 0)
        return 0;
    pollfd port{fd, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(left_us / 1000000),
                           static_cast<long>(left_us % 1000000) * 1000};
    const int ready = ppoll(&port, 1, &timeout, nullptr);
    return ready > 0 ? 1 : ready;
}
