#include "port/tcp_port.h"

#include "common/fd_wait.h"
#include "common/signals.h"
#include "port/baud_table.h"
#include "port/endpoint.h"
#include "port/port.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reaching a gateway, its name looked up and the connection made, may take
// the timeout, and never less than a second.
deadline connect_deadline(int timeout_ms)
{
    return deadline_after_ms(timeout_ms > 1000 ? timeout_ms : 1000);
}

// The bus behind a transparent converter runs at the baud given for the
// port (-b), which times a reply that has begun and the silence between
// requests, as on a serial line; a Modbus TCP gateway frames its replies
// itself, and keeps the silence of a fast line.
int bus_baud(const port& p, const line_setting& line)
{
    if (p.kind != port_kind::rtu_over_tcp)
        return 115200;
    baud_to_speed(line.baud, p.options.beyond_115200); // says so when it is not one of ours
    return running_baud(line.baud, p.options.beyond_115200);
}

} // namespace

port_opening open_tcp_port(port& p, const line_setting& line, int timeout_ms)
{
    p.tcp.reconnected = false;
    network_endpoint endpoint{};
    const deadline until = connect_deadline(timeout_ms);
    if (!read_endpoint(p.path, endpoint, p.open_failure)
        || !resolve_gateway(endpoint, p.tcp.addresses, until, p.open_failure))
        return port_opening::cannot_connect;
    const int fd = connect_gateway(p.tcp.addresses, until);
    if (fd < 0) {
        p.open_failure = std::strerror(errno);
        return port_opening::cannot_connect;
    }
    p.fd = fd;
    p.line_baud = bus_baud(p, line);
    p.opened_us = monotonic_us();
    return port_opening::opened;
}

bool reconnect_tcp_port(port& p, int timeout_ms)
{
    if (p.tcp.reconnected || stop_requested())
        return false;
    p.tcp.reconnected = true;
    close(p.fd);
    p.fd = connect_gateway(p.tcp.addresses, connect_deadline(timeout_ms));
    return p.fd >= 0;
}

void close_tcp_port(port& p)
{
    close(p.fd);
    p.fd = -1;
}

send_end send_to_gateway(port& p, const std::uint8_t* bytes, int length, const deadline& until)
{
    send_end end{false, -1, 0, false};
    int sent = 0;
    while (sent < length) {
        const ssize_t n = send(p.fd, bytes + sent, static_cast<std::size_t>(length - sent),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        const int error = errno;
        const bool blocked = n < 0 && (error == EAGAIN || error == EINTR);
        if (blocked && wait_for_room(p.fd, until))
            continue;
        // A gateway that stopped reading fails the send at the deadline; one
        // that closed the connection loses it.
        end.connection_lost = n < 0 && connection_broken(error);
        end.error = n < 0 && !blocked ? error : ETIMEDOUT;
        if (stop_requested())
            end.error = EINTR;
        return end;
    }
    end.whole = true;
    end.written = length;
    return end;
}

void discard_gateway_input(port& p)
{
    std::uint8_t scrap[256];
    for (int reads = 0; reads < 64; ++reads)
        if (recv(p.fd, scrap, sizeof scrap, MSG_DONTWAIT) <= 0)
            break;
}

bool connection_broken(int error)
{
    return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ECONNABORTED;
}
