// Reaching a gateway: its addresses, and a connection made within a deadline.
// A numeric address is read without the resolver; a name is looked up once
// (net/name_lookup.h), when the port is opened, so that connecting again
// mid-sweep neither allocates nor asks the resolver.
#pragma once

#include "common/clock.h"
#include "port/endpoint.h"

#include <sys/socket.h>

constexpr int max_gateway_addresses = 4;

struct gateway_addresses {
    sockaddr_storage address[max_gateway_addresses];
    socklen_t length[max_gateway_addresses];
    int count;
};

// The addresses of the endpoint, found by the deadline; false with the
// resolver's text in `why`, or why the lookup was cut short (the deadline,
// a stop).
bool resolve_gateway(const network_endpoint& endpoint, gateway_addresses& addresses,
                     const deadline& until, const char*& why);

// Connects to the first address that accepts, each try within what is left
// of the deadline, with TCP_NODELAY; returns the descriptor (non-blocking),
// or -1 with errno set (ETIMEDOUT once the deadline has passed).
int connect_gateway(const gateway_addresses& addresses, const deadline& until);
