/* The floor of one Modbus TCP exchange over the loopback: what any master
 * must do per unit, and nothing more.
 *
 *   tcp_round_trip PORT FIRST LAST
 *
 * Connects to 127.0.0.1:PORT (TCP_NODELAY), then for every unit from FIRST
 * to LAST writes a Read Holding Registers request for register 0, count 1,
 * waits with poll() and reads until the whole reply (its MBAP length) has
 * come. No printing, no decoding. One line goes to standard output:
 *
 *   replies=N per_unit_us=N rtt_median_us=N
 *
 * per_unit_us is the whole loop divided by the units. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long monotonic_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int compare(const void* a, const void* b)
{
    const long long x = *(const long long*)a, y = *(const long long*)b;
    return (x > y) - (x < y);
}

/* Reads until `want` bytes of the reply are in, or the reply tells its
 * length; 0 on success. */
static int read_reply(int fd)
{
    uint8_t reply[300];
    int held = 0, want = 6;
    while (held < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            return -1;
        const ssize_t got = read(fd, reply + held, sizeof reply - (size_t)held);
        if (got <= 0)
            return -1;
        held += (int)got;
        if (held >= 6)
            want = 6 + (reply[4] << 8 | reply[5]);
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s PORT FIRST LAST\n", argv[0]);
        return 2;
    }
    const int first = atoi(argv[2]), last = atoi(argv[3]);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("connect");
        return 1;
    }
    static long long rtt[256];
    int replies = 0;
    const long long start = monotonic_ns();
    for (int unit = first; unit <= last; ++unit) {
        const uint8_t request[12] = {0, (uint8_t)unit, 0, 0, 0, 6, (uint8_t)unit, 3, 0, 0, 0, 1};
        const long long sent = monotonic_ns();
        if (write(fd, request, sizeof request) != (ssize_t)sizeof request || read_reply(fd) != 0)
            break;
        rtt[replies++] = monotonic_ns() - sent;
    }
    const long long loop = monotonic_ns() - start;
    qsort(rtt, (size_t)replies, sizeof rtt[0], compare);
    printf("replies=%d per_unit_us=%.1f rtt_median_us=%.1f\n", replies,
           replies > 0 ? loop / 1000.0 / replies : 0.0, replies > 0 ? rtt[replies / 2] / 1000.0 : 0.0);
    close(fd);
    return replies == last - first + 1 ? 0 : 1;
}
