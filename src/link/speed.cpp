/*
 * Looks baud rates up in two termios tables, the faster one only when the caller allows it; one
 * entry point reports a miss as B0, the other replaces it with B115200.
 */
#include "link/speed.h"

#include <cstdio>

namespace {

struct speed_entry {
    int baud;
    speed_t code;
};

constexpr speed_entry speed_table[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

constexpr speed_entry fast_speed_table[] = {
    {230400, B230400},
    {460800, B460800},
    {921600, B921600},
};

} // namespace

speed_t speed_code(int baud, bool beyond_115200)
{
    for (const speed_entry& entry : speed_table)
        if (entry.baud == baud)
            return entry.code;
    if (beyond_115200)
        for (const speed_entry& entry : fast_speed_table)
            if (entry.baud == baud)
                return entry.code;
    return B0;
}

speed_t baud_to_speed(int baud, bool beyond_115200)
{
    const speed_t code = speed_code(baud, beyond_115200);
    if (code != B0)
        return code;
    std::fprintf(stderr, "Unsupported baud rate: %d\n", baud);
    // Callers still get a usable code: 230400 without beyond_115200 prints the message and yields
    // B115200.
    return B115200;
}
