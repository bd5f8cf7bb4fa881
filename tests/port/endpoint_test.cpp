/*
 * Checks how a port path is sorted into serial or one of two network kinds, and how a network path
 * is split into host and port number. Accepted paths are compared by both parts; refused ones must
 * return false and give the exact reason through the last argument.
 */
#include "port/endpoint.h"

#include <gtest/gtest.h>

#include <string>

TEST(Endpoint, PortKindsByPrefix)
{
    EXPECT_EQ(kind_of_port("/dev/ttyUSB0"), port_kind::serial);
    EXPECT_EQ(kind_of_port("tcp://10.0.0.1"), port_kind::modbus_tcp);
    EXPECT_EQ(kind_of_port("rtu-over-tcp://h:4001"), port_kind::rtu_over_tcp);
    // The prefix must match exactly, case included: one slash short or in capitals, the path
    // counts as a serial device.
    EXPECT_EQ(kind_of_port("tcp:/x"), port_kind::serial);
    EXPECT_EQ(kind_of_port("TCP://x"), port_kind::serial);
    EXPECT_STREQ(network_label(port_kind::modbus_tcp), "tcp");
    EXPECT_STREQ(network_label(port_kind::rtu_over_tcp), "rtu-over-tcp");
    // Serial has no label, so a caller has to expect null here.
    EXPECT_EQ(network_label(port_kind::serial), nullptr);
}

TEST(Endpoint, HostAndPort)
{
    const struct {
        const char* path;
        const char* host;
        int port;
    } accepted[] = {
        {"tcp://127.0.0.1", "127.0.0.1", 502},
        {"tcp://127.0.0.1:1502", "127.0.0.1", 1502},
        {"tcp://gateway.local", "gateway.local", 502},
        {"tcp://[::1]", "::1", 502},
        {"tcp://[fe80::1%eth0]:502", "fe80::1%eth0", 502},
        {"rtu-over-tcp://[::1]:4001", "::1", 4001},
        {"rtu-over-tcp://10.1.2.3:65535", "10.1.2.3", 65535},
        {"tcp://h:1", "h", 1},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.path);
        network_endpoint e{};
        const char* why = nullptr;
        // ASSERT ends the test at the first refused path, since host and port would mean nothing
        // after it.
        ASSERT_TRUE(read_endpoint(c.path, e, why)) << why;
        EXPECT_STREQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
    }
}

TEST(Endpoint, WhatIsRefusedAndWhy)
{
    const std::string long_host = "tcp://" + std::string(256, 'h');
    const struct {
        std::string path;
        const char* why;
    } refused[] = {
        {"tcp://", "no host"},
        {"tcp://:502", "no host"},
        {"tcp://[]:502", "no host"},
        {"tcp://[::1:502", "no ']' after the IPv6 address"},
        {"tcp://h:0", "the port is not a number from 1 to 65535"},
        {"tcp://h:65536", "the port is not a number from 1 to 65535"},
        {"tcp://h:", "the port is not a number from 1 to 65535"},
        {"tcp://h:50x", "the port is not a number from 1 to 65535"},
        {"tcp://h:-1", "the port is not a number from 1 to 65535"},
        {"tcp://[::1]x", "the port is not a number from 1 to 65535"},
        {"tcp://h:1:2", "the port is not a number from 1 to 65535"},
        {"rtu-over-tcp://h", "no port number"},
        {long_host, "the host name is too long"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        network_endpoint e{};
        // Starting from null, a refusal that sets no reason fails the comparison below.
        const char* why = nullptr;
        EXPECT_FALSE(read_endpoint(c.path.c_str(), e, why));
        EXPECT_STREQ(why, c.why);
    }
}
