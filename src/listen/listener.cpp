#include "listen/listener.h"

#include "common/clock.h"
#include "common/fd_wait.h"
#include "listen/classify.h"
#include "port/port.h"
#include "report/listen_messages.h"

#include <cstdint>

namespace {

constexpr int listen_window_ms = 500;
constexpr int listen_capacity = 256;

// Reads until the window closes or the buffer is full. The window is not
// renewed by each read, so a device that trickles bytes still releases the
// port in time. Any failure, an interrupted wait included, just ends it.
int listen_for_traffic(port& p, std::uint8_t* heard)
{
    const deadline window = deadline_after_ms(listen_window_ms);
    int count = 0;
    while (count < listen_capacity) {
        if (wait_readable(p.fd, window) <= 0)
            break;
        const int got = receive_bytes(p, heard + count, listen_capacity - count);
        if (got <= 0)
            break;
        count += got;
    }
    return count;
}

} // namespace

bool busy_line_listener(port& p, const line_setting& line, traffic_kind& heard)
{
    say_listening(p.path, line, listen_window_ms);
    std::uint8_t bytes[listen_capacity];
    const int count = listen_for_traffic(p, bytes);
    if (count == 0) {
        say_nothing_heard();
        return false;
    }
    heard = classify_traffic(bytes, count);
    say_heard(traffic_label(heard));
    return true;
}
