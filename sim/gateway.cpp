#include "gateway.hpp"

#include "bus.hpp"
#include "modbus_tcp.hpp"
#include "rtu_over_tcp.hpp"

#include <cerrno>
#include <memory>
#include <poll.h>
#include <system_error>

namespace sim {
namespace {

// A kind of gateway is the framing of its connections; the bus that serves
// one knows nothing more of it.
std::unique_ptr<Connection> take_connection(const Options& options, int fd)
{
    switch (*options.gateway) {
    case GatewayKind::tcp:
        return std::make_unique<ModbusTcpConnection>(fd, options.absent_silent,
                                                     options.absent_delay_ms);
    case GatewayKind::rtu_over_tcp: return std::make_unique<RtuOverTcpConnection>(fd);
    }
    return nullptr; // not reached: every kind is named above
}

} // namespace

void serve_gateway(const Options& options, Listener& listener, int log_fd,
                   std::chrono::steady_clock::time_point end, const sigset_t& wait_mask,
                   const volatile std::sig_atomic_t& stop)
{
    using Clock = std::chrono::steady_clock;
    unsigned long accepted = 0;
    while (stop == 0) {
        const auto now = Clock::now();
        if (now >= end)
            return;
        // With the listener closed there is nothing to wait for but the end.
        pollfd fd{};
        fd.fd = listener.fd();
        fd.events = POLLIN;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - now).count();
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        const int ready = ppoll(&fd, listener.fd() >= 0 ? 1 : 0, &timeout, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready == 0)
            continue;
        const int connection_fd = listener.accept();
        if (connection_fd < 0)
            continue;
        const auto connection = take_connection(options, connection_fd);
        if (options.accept_limit && ++accepted == *options.accept_limit)
            listener.close();
        Bus bus(options, *connection, log_fd);
        bus.run(end, wait_mask, stop);
    }
}

} // namespace sim
