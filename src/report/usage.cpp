/*
 * Prints the help texts and the errors and notes about the command line. Messages about a refused
 * value share one path: a say_..._refused() function words what the option accepts, piecing lists
 * together with text_room and append(), and say_bad_value() sets that beside the escaped text the
 * user typed. Help and version go to standard output, the rest to standard error. The functions
 * only print and return, so ending the run is up to the caller.
 */
#include "report/usage.h"

#include "common/escape.h"
#include "modbus/frame_layout.h"
#include "report/map_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// A text put together piece by piece into fixed room; what does not fit is
// left off.
struct text_room {
    // Points to the caller's buffer, which must outlive the room.
    char* text;
    // The whole buffer, terminator included.
    std::size_t size;
    // Counts the characters asked for, not those that fitted, so it can pass `size` once a piece
    // was cut.
    std::size_t used;
};

// The attribute has the compiler check the arguments from the third on against the format in the
// second, as it does for printf.
[[gnu::format(printf, 2, 3)]] void append(text_room& room, const char* format, ...)
{
    // Besides stopping a full room, this keeps the subtraction below from wrapping around, since
    // both values are unsigned.
    if (room.used >= room.size)
        return;
    std::va_list arguments;
    va_start(arguments, format);
    // vsnprintf returns the length the piece needed, even when it cut it. With 120 of 128 used, a
    // piece of 20 characters leaves 7 in the buffer and sets `used` to 140, so every later append
    // does nothing and no short piece can follow a cut one.
    const int written =
        std::vsnprintf(room.text + room.used, room.size - room.used, format, arguments);
    va_end(arguments);
    // A negative value is a formatting error and must not be added, as the cast would make it
    // huge.
    if (written > 0)
        room.used += static_cast<std::size_t>(written);
}

// The joint before item `index` of `count` in "A, B and C" (or "A, B or C").
const char* joint_before(int index, int count, const char* last_joint)
{
    // The first item is tested before the last, so a list of one gets no joint. For three items
    // the joints are nothing, ", " and `last_joint`.
    return index == 0 ? "" : index + 1 == count ? last_joint : ", ";
}

// "data bits 7 or 8": a choice among single characters.
void append_choice(text_room& room, const char* choices)
{
    // Each character is one choice, so "NEO" becomes "N, E or O" and an empty string adds nothing.
    const int count = static_cast<int>(std::strlen(choices));
    for (int i = 0; i < count; ++i)
        append(room, "%s%c", joint_before(i, count, " or "), choices[i]);
}

// The stream is a parameter because the same text serves an error on standard error and requested
// help on standard output.
void write_usage(std::FILE* out, const char* program_name)
{
    const char* p = program_name;
    // The arguments must follow the order of the placeholders: two program names, the two address
    // limits, then three names for the examples. The address defaults come from constants, but the
    // baud, format and timeout defaults are plain text here and do not follow a change elsewhere.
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
                 "  -f FROM    Start address (default: %d)\n"
                 "  -t TO      End address (default: %d)\n"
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
                 p, p, lowest_slave_address, highest_slave_address, p, p, p);
}

} // namespace

void print_usage(const char* program_name)
{
    write_usage(stderr, program_name);
}

// Adds the long options and port forms to the short usage, which print_usage() shows alone.
void print_help(const char* program_name, const help_figures& figures)
{
    write_usage(stdout, program_name);
    // The figures are matched by position: retries, the two baud limits, the three listening
    // times, then the highest table address. Moving an option line that holds a %d means moving
    // its argument too.
    std::printf("Long options:\n"
                "  --exceptions       an exception reply counts as a device found\n"
                "  --input-registers  read input registers (FC04) instead of holding registers\n"
                "  --retries=N        retry up to N (0..%d) times on silence or a refused reply\n"
                "  --identify         ask each device found who it is (FC2B/0E, FC11)\n"
                "  --trace            show every frame on the port, both ways\n"
                "  --json             JSON Lines on standard output instead of text\n"
                "  --bauds=LIST       sweep these baud rates (%d..%d, comma-separated)\n"
                "  --formats=LIST     sweep these data formats (8N1,8E1,8O1,8N2,7E1,...)\n"
                "  --all-settings     sweep 32 common settings: 1200..115200 x 8N1,8E1,8O1,8N2\n"
                "  --framing=LIST     framings to sweep, in the order given: rtu,ascii (rtu)\n"
                "  --rs485            switch the UART to RS-485 mode (RTS drives the transceiver)\n"
                "  --passive          listen to the bus at each setting, never send a byte\n"
                "  --listen-time=MS   time --passive listens per setting (%d..%d, %d)\n"
                "  --parallel         sweep every port at the same time\n"
                "  --capture=FILE     write every frame sent and received to FILE (pcapng)\n"
                "  --map              map the registers of each device found, as ranges\n"
                "  --map-tables=LIST  tables to map: holding,input,coils,discrete (holding)\n"
                "  --map-range=SPANS  spans to map, FROM-TO,FROM-TO... (0-%d)\n"
                "  --help             show this help on standard output\n"
                "  --version          show the version\n"
                "\n"
                "Ports:\n"
                "  /dev/ttyUSB0              a serial line\n"
                "  tcp://HOST[:PORT]         a Modbus TCP gateway (port 502 by default)\n"
                "  rtu-over-tcp://HOST:PORT  RTU frames over TCP (a transparent serial server)\n"
                "  HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1])\n"
                "\n",
                figures.most_retries, figures.slowest_listed_baud, figures.fastest_listed_baud,
                figures.least_listen_ms, figures.most_listen_ms, figures.default_listen_ms,
                highest_table_address);
}

void print_version()
{
    std::printf("kortel %s\n", KORTEL_VERSION);
}

// `option_name` comes without its dashes, and `wanted` must read on from "takes". Only `text` is
// escaped, so `wanted` should hold the program's own words.
void say_bad_value(const char* option_name, const char* text, const char* wanted)
{
    char shown[256];
    std::fprintf(stderr, "Error: --%s takes %s, not \"%s\"\n", option_name, wanted,
                 escape_text(text, shown, sizeof shown));
}

void say_number_refused(const char* option_name, const char* text, const char* what, int low,
                        int high)
{
    // With "a number", 0 and 10 this reads "a number from 0 to 10".
    char wanted[128];
    std::snprintf(wanted, sizeof wanted, "%s from %d to %d", what, low, high);
    say_bad_value(option_name, text, wanted);
}

void say_baud_refused(const char* text, const int* rates, int count)
{
    char wanted[160];
    // A list too long for the buffer is cut by append(), and the message is still printed.
    text_room room{wanted, sizeof wanted, 0};
    append(room, "baud rates among");
    // The first rate needs a space after "among", where joint_before() gives nothing. Rates 1200,
    // 9600 and 19200 become "among 1200, 9600 and 19200".
    for (int i = 0; i < count; ++i)
        append(room, "%s%d", i == 0 ? " " : joint_before(i, count, " and "), rates[i]);
    say_bad_value("bauds", text, wanted);
}

void say_format_refused(const char* text, const char* data_bits, const char* parities,
                        const char* stop_bits)
{
    char wanted[128];
    text_room room{wanted, sizeof wanted, 0};
    // With "78", "NEO" and "12" the pieces read "formats of data bits 7 or 8, parity N, E or O and
    // stop bits 1 or 2".
    append(room, "formats of data bits ");
    append_choice(room, data_bits);
    append(room, ", parity ");
    append_choice(room, parities);
    append(room, " and stop bits ");
    append_choice(room, stop_bits);
    say_bad_value("formats", text, wanted);
}

void say_table_refused(const char* text, const modbus_table* tables, int count)
{
    char wanted[128];
    text_room room{wanted, sizeof wanted, 0};
    append(room, "tables among");
    // Built like the baud list, with table_name() supplying each word, so the message offers just
    // the tables passed in.
    for (int i = 0; i < count; ++i)
        append(room, "%s%s", i == 0 ? " " : joint_before(i, count, " and "), table_name(tables[i]));
    say_bad_value("map-tables", text, wanted);
}

void say_spans_refused(const char* text, int most_spans, int highest_address)
{
    char wanted[160];
    std::snprintf(wanted, sizeof wanted,
                  "up to %d spans FROM-TO separated by commas, each two numbers from 0 to %d "
                  "with FROM no more than TO",
                  most_spans, highest_address);
    say_bad_value("map-range", text, wanted);
}

void say_no_port(const char* program_name)
{
    // The empty line parts the error from the usage text that follows on the same stream.
    std::fputs("Error: PORT is required\n\n", stderr);
    print_usage(program_name);
}

void say_from_above_to(int first_address, int last_address)
{
    std::fprintf(stderr, "Error: FROM (%d) > TO (%d)\n", first_address, last_address);
}

void say_port_cut(const char* field, int kept)
{
    // One byte can take four characters once escaped, as in \x0D, hence four times the room.
    char shown[4 * 1024];
    std::fprintf(stderr,
                 "kortel: leaving out \"%s\": the -p value is cut at %d characters, and so "
                 "is this port\n",
                 escape_text(field, shown, sizeof shown), kept);
}

void say_option_after_the_ports(const char* argument)
{
    char shown[1024];
    // Worded as a note, not an error: the argument is still taken as a port.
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

// Both names are given without dashes, which the format adds.
void say_options_conflict(const char* option_name, const char* other_name, const char* why)
{
    std::fprintf(stderr, "Error: --%s cannot go with --%s: %s\n", option_name, other_name, why);
}

// Here `option` is printed as given, dashes included, so that a short option can be named as well
// as a long one.
void say_passive_refuses(const char* option, const char* why)
{
    std::fprintf(stderr, "Error: --passive cannot go with %s: %s\n", option, why);
}

void say_option_needs(const char* option_name, const char* needed_name)
{
    std::fprintf(stderr, "Error: --%s needs --%s\n", option_name, needed_name);
}

// The caller has already decided that both name one port; the comparison here only chooses the
// wording.
void say_port_named_twice(const char* first, const char* again)
{
    char shown[512];
    escape_text(first, shown, sizeof shown);
    // Compares the raw spellings: the same one is shown once, while two different names of one
    // port are both shown, so the user can see which arguments clash.
    if (std::strcmp(first, again) == 0) {
        std::fprintf(stderr, "Error: --parallel takes each port once, not \"%s\" twice\n", shown);
        return;
    }
    // A second buffer is needed because both escaped names are printed by one call.
    char shown_again[512];
    std::fprintf(stderr,
                 "Error: --parallel takes each port once: \"%s\" and \"%s\" are the same port\n",
                 shown, escape_text(again, shown_again, sizeof shown_again));
}
