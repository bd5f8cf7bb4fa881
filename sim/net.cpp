#include "net.hpp"

#include <cstdio>

#include "slave.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace sim {
namespace {

// Connections that may wait while one is served: a master that opens a
// second before the first is done still gets through, one at a time.
constexpr int listen_backlog = 16;

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string address_text(const sockaddr_storage& address)
{
    // Formatted in one buffer: gcc 12 at -O2 takes the string concatenation
    // this would otherwise be for an overlapping copy (-Wrestrict).
    char host[INET6_ADDRSTRLEN] = {};
    char text[INET6_ADDRSTRLEN + 16];
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "[%s]:%u", host, unsigned{ntohs(in6.sin6_port)});
        return text;
    }
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%u", host, unsigned{ntohs(in4.sin_port)});
    return text;
}

} // namespace

ListenAddress parse_listen_address(std::string_view text)
{
    const auto error = [&] {
        return UsageError("--listen needs HOST:PORT, HOST a numeric IPv4 address or an IPv6 "
                          "address in brackets ([::1]) and PORT 0 to 65535, got '"
                          + std::string(text) + "'");
    };
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw error();
    std::string_view host = text.substr(0, colon);
    ListenAddress address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        address.ipv6 = true;
    }
    address.host = std::string(host);
    // inet_pton takes numeric forms alone, so no name is ever looked up.
    unsigned char parsed[sizeof(in6_addr)];
    if (address.host.empty()
        || inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), parsed) != 1)
        throw error();
    const auto port = parse_unsigned(text.substr(colon + 1), 0xFFFF, false);
    if (!port)
        throw error();
    address.port = static_cast<std::uint16_t>(*port);
    return address;
}

Listener::Listener(const ListenAddress& address)
{
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (address.ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(address.port);
        inet_pton(AF_INET6, address.host.c_str(), &in6.sin6_addr);
        size = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(address.port);
        inet_pton(AF_INET, address.host.c_str(), &in4.sin_addr);
        size = sizeof in4;
    }
    const std::string given = address_text(storage);

    fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        fail("creating a socket to listen on " + given);
    // A simulator started again on the port of the one before must not
    // wait for that one's connections to leave TIME_WAIT.
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
        const int error = errno;
        close();
        errno = error;
        fail("binding " + given);
    }
    if (listen(fd_, listen_backlog) != 0) {
        const int error = errno;
        close();
        errno = error;
        fail("listening on " + given);
    }
    socklen_t bound_size = sizeof storage;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &bound_size) != 0) {
        const int error = errno;
        close();
        errno = error;
        fail("reading the address bound for " + given);
    }
    bound_ = address_text(storage);
}

Listener::~Listener()
{
    close();
}

int Listener::accept()
{
    if (fd_ < 0)
        return -1;
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        return fd;
    // A connection reset while it waited, or a network error on it, is the
    // master's loss and not the listener's (accept(2) asks to take these as
    // EAGAIN).
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return -1;
    default: fail("accepting a connection on " + bound_);
    }
}

void Listener::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Connection::Connection(int fd) : fd_(fd)
{
    // A reply goes out as soon as it is written, whole or, with trickle=,
    // byte by byte: Nagle's algorithm would hold a small write back until
    // the one before it is acknowledged.
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Connection::~Connection()
{
    hang_up();
}

int Connection::unread_bytes() const
{
    int count = 0;
    if (fd_ < 0 || ioctl(fd_, SIOCOUTQ, &count) != 0)
        return 0;
    return count;
}

bool Connection::input_waiting() const
{
    if (fd_ < 0)
        return false;
    pollfd fd{};
    fd.fd = fd_;
    fd.events = POLLIN;
    return poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

bool Connection::master_left(int error) const
{
    return error == 0 || error == EPIPE || error == ECONNRESET || error == ETIMEDOUT;
}

void Connection::hang_up()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

} // namespace sim
