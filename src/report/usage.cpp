#include "report/usage.h"

#include "common/escape.h"

#include <cstdio>
#include <cstring>

namespace {

void write_usage(std::FILE* out, const char* program_name)
{
    const char* p = program_name;
    std::fprintf(out,
                 "Usage: %s [options] PORT\n"
                 "       %s -p PORT [options]\n"
                 "\n"
                 "Modbus RTU bus scanner. Sends FC03 to each address and reports responses.\n"
                 "\n"
                 "Options:\n"
                 "  -p PORT    Serial port (or pass PORT as last argument)\n"
                 "             Linux: /dev/ttyUSB0, /dev/ttyS1\n"
                 "  -b BAUD    Baud rate (default: 115200)\n"
                 "  -d PARAMS  Data format: 8N1, 8E1, 8O1, 7E1, etc. (default: 8N1)\n"
                 "  -f FROM    Start address (default: 1)\n"
                 "  -t TO      End address (default: 247)\n"
                 "  -o MS      Timeout per address in ms (default: 100)\n"
                 "  -r REG     Start register, 0-based (default: 0)\n"
                 "  -c COUNT   Number of registers to read (default: 1)\n"
                 "  -T         Total scan: try all baud rates x data formats\n"
                 "               Bauds: 9600, 19200, 38400, 115200\n"
                 "               Formats: 8N1, 8E1\n"
                 "  -B         Scan baud rates only (9600..115200), keep format from -d\n"
                 "  -D         Scan data formats only (8N1, 8E1), keep baud from -b\n"
                 "  -S         Stop after first device found\n"
                 "  -R         Print summary report at the end\n"
                 "  -v         Verbose output\n"
                 "  -h         Show this help\n"
                 "\n"
                 "Examples:\n"
                 "  %s /dev/ttyUSB0\n"
                 "  %s -T -S /dev/ttyUSB0\n"
                 "  %s -b 9600 -d 8E1 -f 1 -t 30 -o 200 /dev/ttyS1\n"
                 "\n",
                 p, p, p, p, p);
}

} // namespace

void print_usage(const char* program_name)
{
    write_usage(stderr, program_name);
}

void print_help(const char* program_name)
{
    write_usage(stdout, program_name);
    std::fputs("Long options:\n"
               "  --exceptions       an exception reply counts as a device found\n"
               "  --input-registers  read input registers (FC04) instead of holding registers\n"
               "  --retries=N        retry up to N (0..10) times on silence or a refused reply\n"
               "  --identify         ask each device found who it is (FC2B/0E, FC11)\n"
               "  --trace            show every frame on the port, both ways\n"
               "  --json             JSON Lines on standard output instead of text\n"
               "  --bauds=LIST       sweep these baud rates (1200..921600, comma-separated)\n"
               "  --formats=LIST     sweep these data formats (8N1,8E1,8O1,8N2,7E1,...)\n"
               "  --all-settings     sweep 32 common settings: 1200..115200 x 8N1,8E1,8O1,8N2\n"
               "  --rs485            switch the UART to RS-485 mode (RTS drives the transceiver)\n"
               "  --passive          listen to the bus at each setting, never send a byte\n"
               "  --listen-time=MS   time --passive listens per setting (100..3600000, 3000)\n"
               "  --parallel         sweep every port at the same time\n"
               "  --capture=FILE     write every frame sent and received to FILE (pcapng)\n"
               "  --map              map the registers of each device found, as ranges\n"
               "  --map-tables=LIST  tables to map: holding,input,coils,discrete (holding)\n"
               "  --map-range=SPANS  spans to map, FROM-TO,FROM-TO... (0-65535)\n"
               "  --help             show this help on standard output\n"
               "  --version          show the version\n"
               "\n"
               "Ports:\n"
               "  /dev/ttyUSB0              a serial line\n"
               "  tcp://HOST[:PORT]         a Modbus TCP gateway (port 502 by default)\n"
               "  rtu-over-tcp://HOST:PORT  RTU frames over TCP (a transparent serial server)\n"
               "  HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1])\n"
               "\n",
               stdout);
}

void print_version()
{
    std::printf("kortel %s\n", KORTEL_VERSION);
}

void say_bad_value(const char* option_name, const char* text, const char* wanted)
{
    char shown[256];
    std::fprintf(stderr, "Error: --%s takes %s, not \"%s\"\n", option_name, wanted,
                 escape_text(text, shown, sizeof shown));
}

void say_no_port(const char* program_name)
{
    std::fputs("Error: PORT is required\n\n", stderr);
    print_usage(program_name);
}

void say_from_above_to(int first_address, int last_address)
{
    std::fprintf(stderr, "Error: FROM (%d) > TO (%d)\n", first_address, last_address);
}

void say_port_cut(const char* field, int kept)
{
    char shown[4 * 1024];
    std::fprintf(stderr,
                 "kortel: leaving out \"%s\": the -p value is cut at %d characters, and so "
                 "is this port\n",
                 escape_text(field, shown, sizeof shown), kept);
}

void say_option_after_the_ports(const char* argument)
{
    char shown[1024];
    std::fprintf(stderr,
                 "kortel: note: \"%s\" comes after the port and is taken as a port; put "
                 "options before the ports\n",
                 escape_text(argument, shown, sizeof shown));
}

void say_passive_needs_serial(const char* port)
{
    char shown[512];
    std::fprintf(stderr,
                 "Error: --passive listens to serial lines only; %s is reached over the network\n",
                 escape_text(port, shown, sizeof shown));
}

void say_options_conflict(const char* option_name, const char* other_name, const char* why)
{
    std::fprintf(stderr, "Error: --%s cannot go with --%s: %s\n", option_name, other_name, why);
}

void say_passive_refuses(const char* option, const char* why)
{
    std::fprintf(stderr, "Error: --passive cannot go with %s: %s\n", option, why);
}

void say_option_needs(const char* option_name, const char* needed_name)
{
    std::fprintf(stderr, "Error: --%s needs --%s\n", option_name, needed_name);
}

void say_port_named_twice(const char* first, const char* again)
{
    char shown[512];
    escape_text(first, shown, sizeof shown);
    if (std::strcmp(first, again) == 0) {
        std::fprintf(stderr, "Error: --parallel takes each port once, not \"%s\" twice\n", shown);
        return;
    }
    char shown_again[512];
    std::fprintf(stderr,
                 "Error: --parallel takes each port once: \"%s\" and \"%s\" are the same port\n",
                 shown, escape_text(again, shown_again, sizeof shown_again));
}
