/*
 * Splits a port's path into kind, host and port number by scanning the text, without looking the
 * name up. The prefix decides the kind, the host is cut out after it, and what follows must be
 * nothing or a colon and a number. A failed read may leave the endpoint partly filled, so it is
 * usable only after true.
 */
#include "port/endpoint.h"

#include <cstring>

namespace {

constexpr char tcp_prefix[] = "tcp://";
constexpr char rtu_prefix[] = "rtu-over-tcp://";
constexpr int modbus_tcp_port = 502;

bool starts_with(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool read_port_number(const char* text, int& port)
{
    // Five digits keep the value at 99999 or less, so it cannot overflow; the range check below
    // then refuses 65536 and up.
    if (*text == '\0' || std::strlen(text) > 5)
        return false;
    int value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

} // namespace

port_kind kind_of_port(const char* path)
{
    if (starts_with(path, tcp_prefix))
        return port_kind::modbus_tcp;
    if (starts_with(path, rtu_prefix))
        return port_kind::rtu_over_tcp;
    return port_kind::serial;
}

bool read_endpoint(const char* path, network_endpoint& endpoint, const char*& why)
{
    endpoint.kind = kind_of_port(path);
    // Whatever is not Modbus TCP has the longer prefix skipped, so the path must be a network one:
    // a serial path may be shorter than that prefix.
    const char* rest =
        path + std::strlen(endpoint.kind == port_kind::modbus_tcp ? tcp_prefix : rtu_prefix);
    const char* host_end;
    const char* after_host;
    if (*rest == '[') { // an IPv6 address: its colons are not the port's
        ++rest;
        host_end = std::strchr(rest, ']');
        if (host_end == nullptr) {
            why = "no ']' after the IPv6 address";
            return false;
        }
        after_host = host_end + 1;
    } else {
        host_end = std::strchr(rest, ':');
        if (host_end == nullptr)
            host_end = rest + std::strlen(rest);
        after_host = host_end;
    }
    const std::size_t host_length = static_cast<std::size_t>(host_end - rest);
    if (host_length == 0) {
        why = "no host";
        return false;
    }
    if (host_length > max_host_length) {
        why = "the host name is too long";
        return false;
    }
    std::memcpy(endpoint.host, rest, host_length);
    endpoint.host[host_length] = '\0';
    if (*after_host == '\0') {
        if (endpoint.kind == port_kind::rtu_over_tcp) {
            why = "no port number";
            return false;
        }
        endpoint.port = modbus_tcp_port;
        return true;
    }
    // After a bracket only a colon may follow: [::1]502 is refused here.
    if (*after_host != ':' || !read_port_number(after_host + 1, endpoint.port)) {
        why = "the port is not a number from 1 to 65535";
        return false;
    }
    return true;
}

const char* network_label(port_kind kind)
{
    switch (kind) {
    case port_kind::modbus_tcp: return "tcp";
    case port_kind::rtu_over_tcp: return "rtu-over-tcp";
    case port_kind::serial: return nullptr;
    }
    return nullptr;
}
