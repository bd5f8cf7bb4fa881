#include "traffic/listener.h"

#include "common/clock.h"
#include "common/fd_wait.h"
#include "traffic/classify.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int listen_window_ms = 500;
constexpr int listen_capacity = 256;

// Reads until the window closes or the buffer is full. The window is not
// renewed by each read, so a device that trickles bytes still releases the
// port in time. Any failure, an interrupted wait included, just ends it.
int listen_for_traffic(int port_fd, std::uint8_t* heard)
{
    const deadline window = deadline_after_ms(listen_window_ms);
    int count = 0;
    while (count < listen_capacity) {
        if (wait_readable(port_fd, window) <= 0)
            break;
        const ssize_t got =
            read(port_fd, heard + count, static_cast<std::size_t>(listen_capacity - count));
        if (got <= 0)
            break;
        count += static_cast<int>(got);
    }
    return count;
}

} // namespace

bool busy_line_listener(int port_fd, const char* port, const line_format& line, traffic_kind& heard)
{
    std::fprintf(stderr,
                 "kortel: 3 consecutive write errors on %s at %d-%c%c%c\n"
                 "kortel: port may be occupied by another device.\n"
                 "kortel: listening for incoming data (500ms)...\n",
                 port, line.baud, data_bits_char(line), parity_char(line), stop_bits_char(line));
    std::uint8_t bytes[listen_capacity];
    const int count = listen_for_traffic(port_fd, bytes);
    if (count == 0) {
        std::fputs("kortel: no incoming data (wrong baud rate or hardware issue).\n", stderr);
        return false;
    }
    heard = classify_traffic(bytes, count);
    std::fprintf(stderr, "kortel: detected: %s\n", traffic_label(heard));
    return true;
}
