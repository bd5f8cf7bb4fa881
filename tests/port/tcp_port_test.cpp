// The TCP kind of port against a listening socket of the test's own on
// 127.0.0.1: connecting, the bus baud behind a converter, sends bounded by
// their deadline, a connection lost, the one reconnection, and input
// discarded.

#include "port/port.h"

#include "common/clock.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A listening socket on 127.0.0.1 and an ephemeral port.
struct listener {
    int fd = -1;
    int port = 0;

    listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~listener() { close(fd); }

    // The next connection, within a second; -1 when none came.
    int take()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    std::string url(const char* scheme) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }
};

const line_setting at_9600{9600, 8, 'N', 1, nullptr};

// A port number that nothing listens on: one that was just let go.
int closed_port()
{
    listener gone;
    return gone.port;
}

} // namespace

TEST(TcpPort, ConnectsAndTimesTheBusBehindAConverterByItsBaud)
{
    listener gateway;
    const struct {
        const char* scheme;
        int baud;
        port_kind kind;
        int line_baud;
    } cases[] = {
        {"tcp", 9600, port_kind::modbus_tcp, 115200}, // frames its replies itself
        {"rtu-over-tcp", 9600, port_kind::rtu_over_tcp, 9600},
        {"rtu-over-tcp", 115200, port_kind::rtu_over_tcp, 115200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        const std::string url = gateway.url(c.scheme);
        port p;
        line_setting line = at_9600;
        line.baud = c.baud;
        ASSERT_EQ(open_port(p, url.c_str(), line), port_opening::opened);
        const int accepted = gateway.take();
        EXPECT_GE(accepted, 0);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_TRUE(on_network(p));
        EXPECT_EQ(p.line_baud, c.line_baud);
        close_port(p);
        EXPECT_EQ(p.fd, -1);
        close(accepted);
    }
}

TEST(TcpPort, AnUnsupportedBaudBehindAConverterIsSaidAndRunsAt115200)
{
    listener gateway;
    const std::string url = gateway.url("rtu-over-tcp");
    port p;
    stderr_capture capture;
    ASSERT_EQ(open_port(p, url.c_str(), line_setting{300, 8, 'N', 1, nullptr}),
              port_opening::opened);
    EXPECT_EQ(capture.text(), "Unsupported baud rate: 300\n");
    EXPECT_EQ(p.line_baud, 115200);
    close_port(p);
}

TEST(TcpPort, WhatCannotBeReachedSaysWhyAndLeavesNoPortOpen)
{
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed_port());
    const struct {
        std::string url;
        const char* why;
    } cases[] = {
        {refused, "Connection refused"}, // the system's own words
        // The endpoint's reasons are its own tests' business: some reason.
        {"tcp://127.0.0.1:70000", nullptr},
        {"rtu-over-tcp://127.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        port p;
        EXPECT_EQ(open_port(p, c.url.c_str(), at_9600), port_opening::cannot_connect);
        ASSERT_NE(p.open_failure, nullptr);
        if (c.why != nullptr)
            EXPECT_STREQ(p.open_failure, c.why);
        else
            EXPECT_NE(p.open_failure[0], '\0');
        EXPECT_EQ(p.fd, -1);
    }
}

TEST(TcpPort, ASendToAGatewayThatStopsReadingEndsByItsDeadline)
{
    listener gateway;
    const std::string url = gateway.url("tcp");
    port p;
    ASSERT_EQ(open_port(p, url.c_str(), at_9600), port_opening::opened);
    const int accepted = gateway.take(); // never reads
    ASSERT_GE(accepted, 0);
    const std::vector<std::uint8_t> block(64 * 1024, 0x55);
    send_end end{true, 0, 0, false};
    const std::int64_t start = monotonic_us();
    // The socket buffers fill within a few blocks; the send that finds no
    // room waits for it until its deadline, and no longer.
    for (int i = 0; i < 200 && end.whole; ++i)
        end = send_bytes(p, block.data(), static_cast<int>(block.size()),
                         deadline{monotonic_us() + 100000});
    const std::int64_t took_us = monotonic_us() - start;
    EXPECT_FALSE(end.whole);
    EXPECT_EQ(end.error, ETIMEDOUT);
    EXPECT_FALSE(end.connection_lost);
    EXPECT_LT(took_us, 5000000); // room for a busy machine
    close_port(p);
    close(accepted);
}

TEST(TcpPort, AClosedConnectionIsLostAndConnectedAgainOnlyOnce)
{
    listener gateway;
    const std::string url = gateway.url("tcp");
    port p;
    ASSERT_EQ(open_port(p, url.c_str(), at_9600), port_opening::opened);
    close(gateway.take()); // the gateway hangs up
    std::uint8_t byte = 0;
    pollfd ready{p.fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 1000), 1);
    EXPECT_EQ(receive_bytes(p, &byte, 1), 0);
    // Sending on a connection the other end closed fails once the reset
    // has come back; it is then lost, not a write error.
    const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    send_end end{true, 0, 0, false};
    for (int i = 0; i < 50 && end.whole; ++i) {
        end = send_bytes(p, request, sizeof request, deadline{monotonic_us() + 100000});
        sleep_us(10000);
    }
    EXPECT_TRUE(end.connection_lost);
    ASSERT_TRUE(reconnect_port(p, 1000));
    const int second = gateway.take();
    EXPECT_GE(second, 0);
    EXPECT_FALSE(reconnect_port(p, 1000)); // once per port
    close(second);
    close_port(p);
}

TEST(TcpPort, InputLeftFromBeforeIsDiscarded)
{
    listener gateway;
    const std::string url = gateway.url("rtu-over-tcp");
    port p;
    ASSERT_EQ(open_port(p, url.c_str(), at_9600), port_opening::opened);
    const int accepted = gateway.take();
    ASSERT_GE(accepted, 0);
    const std::uint8_t late[] = {1, 3, 2, 0, 42, 0x39, 0x9B};
    ASSERT_EQ(write(accepted, late, sizeof late), static_cast<ssize_t>(sizeof late));
    pollfd ready{p.fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 1000), 1);
    discard_input(p);
    EXPECT_EQ(poll(&ready, 1, 0), 0);
    close_port(p);
    close(accepted);
}
