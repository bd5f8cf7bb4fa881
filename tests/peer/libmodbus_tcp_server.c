/* A Modbus TCP server built on libmodbus, an independent Modbus stack, for
 * the peer tests of network ports. It is one device, not a gateway: like
 * every libmodbus TCP server it answers whatever unit identifier a request
 * carries, with the one register table. To a function it does not know
 * (Read Device Identification among them) it answers exception 1 only after
 * its response timeout, 500 ms, and drops what came meanwhile.
 *
 * Usage: libmodbus_tcp_server V0 [V1 ...]
 *   holding registers 0, 1, ... hold V0, V1, ...; the server listens on a
 *   free port of 127.0.0.1, prints "ready PORT" once it does, and serves one
 *   connection after another until a signal ends it.
 */
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

enum { most_registers = 125 };

static int listening_port(int fd)
{
    struct sockaddr_in address;
    socklen_t length = sizeof address;
    if (getsockname(fd, (struct sockaddr*)&address, &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

static void serve_connection(modbus_t* ctx, modbus_mapping_t* registers)
{
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        const int length = modbus_receive(ctx, query);
        if (length > 0)
            modbus_reply(ctx, query, length, registers);
        else if (length < 0)
            break; /* closed by the master, or a stream it cannot read */
    }
    modbus_close(ctx);
}

int main(int argc, char** argv)
{
    const int count = argc - 1;
    if (count < 1 || count > most_registers) {
        fprintf(stderr, "usage: %s V0 [V1 ...] (1 to %d values)\n", argv[0], most_registers);
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_mapping_t* registers = modbus_mapping_new(0, 0, count, 0);
    if (ctx == NULL || registers == NULL) {
        fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int i = 0; i < count; ++i)
        registers->tab_registers[i] = (uint16_t)strtoul(argv[i + 1], NULL, 0);
    int listener = modbus_tcp_listen(ctx, 1);
    const int port = listener < 0 ? -1 : listening_port(listener);
    if (port < 0) {
        fprintf(stderr, "libmodbus: cannot listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    printf("ready %d\n", port);
    fflush(stdout);
    for (;;) {
        if (modbus_tcp_accept(ctx, &listener) >= 0)
            serve_connection(ctx, registers);
        else if (errno != EINTR && errno != ECONNABORTED)
            return 1; /* a listener that fails for good must not spin */
    }
}
