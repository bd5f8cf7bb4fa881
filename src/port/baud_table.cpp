/*
 * Translates between numeric baud rates and termios speed codes by searching two constant tables.
 * A requested rate is looked up in the first table alone, B0 meaning that it has no code there;
 * the way back from a code searches both. The fallback to 115200 stands in two functions, one
 * giving the code and one the rate, and they must change together.
 */
#include "port/baud_table.h"

#include "report/port_messages.h"

namespace {

struct speed_entry {
    int baud;
    speed_t code;
};

// The rates above 115200 come last: only sweeps given with --bauds use them.
constexpr speed_entry speed_table[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};
// The header fixes the size by hand; a row added here alone stops the build.
static_assert(sizeof speed_table / sizeof speed_table[0] == baud_table_size);

constexpr int fastest_common_baud = 115200;

// The codes outside the table, for naming a rate a driver fell back to.
constexpr speed_entry other_speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1800, B1800},       {500000, B500000},   {576000, B576000},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

} // namespace

speed_t speed_code(int baud, bool beyond_115200)
{
    // Without the flag, 230400 gives B0 although the table has it, and baud_to_speed then reports
    // it and returns B115200.
    if (baud > fastest_common_baud && !beyond_115200)
        return B0;
    for (const speed_entry& entry : speed_table)
        if (entry.baud == baud)
            return entry.code;
    return B0;
}

speed_t baud_to_speed(int baud, bool beyond_115200)
{
    const speed_t code = speed_code(baud, beyond_115200);
    if (code != B0)
        return code;
    say_unsupported_baud(baud);
    return B115200;
}

int running_baud(int baud, bool beyond_115200)
{
    // Says nothing on standard error: 9600 gives 9600, and 12345 gives 115200.
    return speed_code(baud, beyond_115200) != B0 ? baud : 115200;
}

int baud_of_speed(speed_t code)
{
    for (const speed_entry& entry : speed_table)
        if (entry.code == code)
            return entry.baud;
    for (const speed_entry& entry : other_speeds)
        if (entry.code == code)
            return entry.baud;
    return 0;
}

int baud_at(std::size_t index)
{
    return speed_table[index].baud;
}
