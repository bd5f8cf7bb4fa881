// The network side of a gateway: the address it listens on, the listening
// socket and a connection being served. Addresses are numeric only: the
// simulator never looks a name up.
#pragma once

#include "line.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

struct ListenAddress {
    bool ipv6 = false;
    std::string host;       // numeric, without the brackets of an IPv6 address
    std::uint16_t port = 0; // 0: the system picks a free one
};

// HOST:PORT, HOST a numeric IPv4 address (127.0.0.1) or an IPv6 address in
// brackets ([::1]). Throws UsageError.
ListenAddress parse_listen_address(std::string_view text);

class Listener {
public:
    // Binds and listens. Throws std::system_error.
    explicit Listener(const ListenAddress& address);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // -1 once closed.
    int fd() const { return fd_; }
    // The address as bound, with the port the system picked for port 0:
    // 127.0.0.1:40123 or [::1]:40123.
    const std::string& bound() const { return bound_; }

    // A non-blocking descriptor of the next connection; -1 when none is
    // waiting, or it went before it could be taken. Throws std::system_error.
    int accept();
    // Further connects are refused from now on.
    void close();

private:
    int fd_ = -1;
    std::string bound_;
};

// An accepted connection, as the line of a bus: what any TCP connection
// is, whatever framing its kind of gateway gives it.
class Connection : public Line {
public:
    // Takes over fd, a connected TCP socket.
    explicit Connection(int fd);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const final { return fd_; }
    bool has_setting() const final { return false; }
    std::optional<LineState> line_state() const final { return std::nullopt; }
    // Bytes sent that the other end has not acknowledged yet.
    int unread_bytes() const final;
    bool input_waiting() const final;
    // The master closing its connection, or the network losing it, ends it.
    bool master_left(int error) const final;
    void hang_up() final;

private:
    int fd_ = -1;
};

} // namespace sim
