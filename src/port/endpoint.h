// Ports that are not serial lines: a gateway reached over TCP, named as
//   tcp://HOST[:PORT]           Modbus TCP (MBAP), port 502 by default
//   rtu-over-tcp://HOST:PORT    RTU frames, CRC included, over raw TCP
// HOST is a name, an IPv4 address or an IPv6 address in brackets. Pure.
#pragma once

#include <cstddef>

enum class port_kind { serial, modbus_tcp, rtu_over_tcp };

constexpr std::size_t max_host_length = 255;

struct network_endpoint {
    port_kind kind;
    char host[max_host_length + 1];
    int port;
};

// The kind of port a path names, from its prefix alone.
port_kind kind_of_port(const char* path);

// Reads a network port's path. False, with `why` saying what is wrong, for
// a host that is missing or too long, a bracket left open, or a port that
// is not a number from 1 to 65535 (or missing after rtu-over-tcp://).
bool read_endpoint(const char* path, network_endpoint& endpoint, const char*& why);

// What messages show in place of a serial line's setting: "tcp" or
// "rtu-over-tcp"; nullptr for a serial port.
const char* network_label(port_kind kind);
