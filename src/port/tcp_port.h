// The TCP kind of port: a gateway's endpoint read from the path, its name
// looked up once (when the port is opened, so that connecting again
// mid-sweep neither allocates nor asks the resolver), the connection made
// within a deadline, and made again once when it breaks.
#pragma once

#include "common/clock.h"
#include "common/line_setting.h"
#include "port/tcp_connect.h"

#include <cstdint>

struct tcp_state {
    gateway_addresses addresses;
    bool reconnected; // the one reconnection of the port was used
};

struct port;
enum class port_opening;
struct send_end;

port_opening open_tcp_port(port& p, const line_setting& line, int timeout_ms);
bool reconnect_tcp_port(port& p, int timeout_ms);
void close_tcp_port(port& p);
send_end send_to_gateway(port& p, const std::uint8_t* bytes, int length, const deadline& until);
void discard_gateway_input(port& p);
