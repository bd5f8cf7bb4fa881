/*
 * Turns a gateway's endpoint into a short list of socket addresses, then into one connected,
 * non-blocking TCP socket. resolve_gateway fills the list and must succeed before connect_gateway
 * walks it; the list can be kept and walked again for a later connection. Both take a deadline as
 * a fixed moment, so retries inside them never extend it. Failed connections are reported through
 * errno, failed lookups through `why`.
 */
#include "port/tcp_connect.h"

#include "common/fd_wait.h"
#include "common/signals.h"
#include "port/name_lookup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Tries IPv4, then IPv6; false leaves `addresses` untouched, and the host is then looked up as a
// name.
bool numeric_address(const network_endpoint& endpoint, gateway_addresses& addresses)
{
    sockaddr_in v4{};
    if (inet_pton(AF_INET, endpoint.host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(endpoint.port));
        std::memcpy(&addresses.address[0], &v4, sizeof v4);
        addresses.length[0] = sizeof v4;
        addresses.count = 1;
        return true;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, endpoint.host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(endpoint.port));
        std::memcpy(&addresses.address[0], &v6, sizeof v6);
        addresses.length[0] = sizeof v6;
        addresses.count = 1;
        return true;
    }
    return false;
}

// Waits for a non-blocking connect to end; 0, or the errno it ended with.
int wait_connected(int fd, const deadline& until)
{
    for (;;) {
        const int ready = wait_writable(fd, until);
        if (ready < 0) {
            // A signal that is not a stop only restarts the wait, towards the same deadline.
            if (errno == EINTR && !stop_requested())
                continue;
            return errno;
        }
        if (ready == 0)
            return ETIMEDOUT;
        // Writable means only that the attempt has ended: SO_ERROR holds 0 when connected, or an
        // error such as ECONNREFUSED.
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return errno;
        return error;
    }
}

int connect_one(const sockaddr_storage& address, socklen_t length, const deadline& until)
{
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
        error = errno == EINPROGRESS ? wait_connected(fd, until) : errno;
    if (error != 0) {
        // Closed before errno is set, because close may change errno itself.
        close(fd);
        errno = error;
        return -1;
    }
    // A request is a dozen bytes; it must go out at once, not wait to be
    // joined with the next.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

} // namespace

bool resolve_gateway(const network_endpoint& endpoint, gateway_addresses& addresses,
                     const deadline& until, const char*& why)
{
    addresses.count = 0;
    if (numeric_address(endpoint, addresses))
        return true;
    addrinfo* found = nullptr;
    if (look_up_host(endpoint.host, endpoint.port, until, found, why) != lookup_end::resolved)
        return false;
    for (const addrinfo* a = found; a != nullptr && addresses.count < max_gateway_addresses;
         a = a->ai_next) {
        // An address too long for its slot is skipped; count moves only after a copy, so the list
        // has no gaps.
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        std::memcpy(&addresses.address[addresses.count], a->ai_addr, a->ai_addrlen);
        addresses.length[addresses.count++] = a->ai_addrlen;
    }
    freeaddrinfo(found);
    if (addresses.count == 0) {
        why = "no address to connect to";
        return false;
    }
    return true;
}

int connect_gateway(const gateway_addresses& addresses, const deadline& until)
{
    // Stands as the error when the list is empty.
    int error = ECONNREFUSED;
    for (int i = 0; i < addresses.count; ++i) {
        // Once a stop has been asked for, not one more attempt goes out.
        if (stop_requested()) {
            error = EINTR;
            break;
        }
        const int fd = connect_one(addresses.address[i], addresses.length[i], until);
        if (fd >= 0)
            return fd;
        error = errno;
        // The tries share one deadline: if the first of three addresses uses it up, the other two
        // have no time left.
        if (error == ETIMEDOUT)
            break;
    }
    errno = error;
    return -1;
}
