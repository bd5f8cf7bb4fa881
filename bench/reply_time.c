/* A minimal Modbus RTU master that times the simulated bus itself.
 *
 *   reply_time PORT FIRST LAST PAUSE_US [TIMEOUT_MS]
 *
 * Sets PORT to 115200-8N1 raw, then for every address from FIRST to LAST
 * does what a scanner does per address: discard pending input and output,
 * write a Read Holding Registers request for register 0, count 1, wait for
 * the output to drain, wait for the whole reply (byte count + 5 bytes, up to
 * TIMEOUT_MS, 1000 unless given), then sleep PAUSE_US microseconds from the
 * moment the reply is in or the wait has ended. Nothing else: no printing, no
 * decoding, so the time from request to reply is what the other end and the
 * pseudo-terminal take, plus the wake-up of this process when the reply
 * arrives. One line goes to standard output:
 *
 *   replies=N rtt_median_us=N rtt_min_us=N rtt_max_us=N loop_us=N
 *
 * rtt is measured from just before the write to the end of the reply;
 * loop_us is the whole loop over the addresses, pauses included. The
 * status is 0 when every address answered, 1 otherwise. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static long long monotonic_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

static uint16_t crc16(const uint8_t *data, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

static int compare_ll(const void *a, const void *b)
{
    const long long x = *(const long long *)a, y = *(const long long *)b;
    return (x > y) - (x < y);
}

/* Reads until the frame's announced end; returns the byte count, or -1. */
static int read_reply(int fd, uint8_t *reply, size_t capacity, long long timeout_ns)
{
    const long long deadline = monotonic_ns() + timeout_ns;
    size_t n = 0;
    for (;;) {
        const long long left = deadline - monotonic_ns();
        if (left <= 0)
            return -1;
        struct pollfd port = {fd, POLLIN, 0};
        const struct timespec timeout = {left / 1000000000, left % 1000000000};
        const int ready = ppoll(&port, 1, &timeout, NULL);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        const ssize_t got = read(fd, reply + n, capacity - n);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return -1;
        n += (size_t)got;
        if (n >= 5 && ((reply[1] & 0x80) != 0 || n >= (size_t)reply[2] + 5 || n == capacity))
            return (int)n;
    }
}

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: reply_time PORT FIRST LAST PAUSE_US [TIMEOUT_MS]\n");
        return 2;
    }
    const int first = atoi(argv[2]), last = atoi(argv[3]);
    const long pause_us = atol(argv[4]);
    const long long timeout_ns = (argc == 6 ? atoll(argv[5]) : 1000) * 1000000LL;
    if (first < 1 || last > 247 || first > last) {
        fprintf(stderr, "reply_time: addresses must lie in 1..247, FIRST <= LAST\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "reply_time: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    struct termios line;
    memset(&line, 0, sizeof line);
    line.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&line, B115200);
    cfsetospeed(&line, B115200);
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &line) < 0) {
        fprintf(stderr, "reply_time: tcsetattr: %s\n", strerror(errno));
        return 1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    const int count = last - first + 1;
    long long rtt[247];
    int replies = 0;
    const struct timespec pause = {pause_us / 1000000, (pause_us % 1000000) * 1000};
    const long long loop_start = monotonic_ns();
    for (int address = first; address <= last; ++address) {
        uint8_t request[8] = {(uint8_t)address, 3, 0, 0, 0, 1, 0, 0};
        const uint16_t crc = crc16(request, 6);
        request[6] = (uint8_t)(crc & 0xFF);
        request[7] = (uint8_t)(crc >> 8);
        uint8_t reply[256];
        tcflush(fd, TCIOFLUSH);
        const long long sent = monotonic_ns();
        if (write(fd, request, sizeof request) != (ssize_t)sizeof request) {
            fprintf(stderr, "reply_time: write: %s\n", strerror(errno));
            return 1;
        }
        tcdrain(fd);
        const int n = read_reply(fd, reply, sizeof reply, timeout_ns);
        const long long done = monotonic_ns();
        if (n >= 5 && reply[0] == address && reply[1] == 3)
            rtt[replies++] = done - sent;
        if (pause_us > 0)
            clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, NULL);
    }
    const long long loop_ns = monotonic_ns() - loop_start;
    close(fd);
    if (replies == 0) {
        printf("replies=0 rtt_median_us=0 rtt_min_us=0 rtt_max_us=0 loop_us=%lld\n", loop_ns / 1000);
        return 1;
    }
    qsort(rtt, (size_t)replies, sizeof rtt[0], compare_ll);
    const long long median = replies % 2 ? rtt[replies / 2]
                                         : (rtt[replies / 2 - 1] + rtt[replies / 2]) / 2;
    printf("replies=%d rtt_median_us=%.1f rtt_min_us=%.1f rtt_max_us=%.1f loop_us=%lld\n", replies,
           median / 1e3, rtt[0] / 1e3, rtt[replies - 1] / 1e3, loop_ns / 1000);
    return replies == count ? 0 : 1;
}
