// The command line: the program's only source of settings.
#pragma once

#include "common/line_format.h"
#include "scan/line_lists.h"

#include <cstddef>

constexpr int max_ports = 32;
constexpr int port_argument_size = 1024;

enum class scan_mode { single, baud_scan, format_scan, total_scan };

struct scan_settings {
    const char* ports[max_ports]; // into argv or the copy of the -p value
    int port_count;
    line_format line;
    int first_address;
    int last_address;
    int timeout_ms;
    int start_register;
    int register_count;
    scan_mode mode;
    bool stop_on_first;
    bool summary_report;
    bool verbose;
    // Long options only.
    bool count_exceptions; // --exceptions: an exception reply is a device
    bool input_registers;  // --input-registers: read with function 4
    int retries;           // --retries: further attempts at a quiet address
    bool identify;         // --identify: ask each slave found who it is
    bool trace;            // --trace: every frame on standard error
    bool json;             // --json: JSON Lines on standard output
    // --bauds and --formats: the sweep's lists, in the order given; with
    // either, they replace -B, -D and -T. --all-settings: every common one.
    int listed_bauds[max_listed_settings];
    int listed_baud_count;
    line_format listed_formats[max_listed_settings];
    int listed_format_count;
    bool all_settings;
    bool rs485; // --rs485: the kernel's RS-485 mode, RTS driving the transceiver
    // The ports named that the run does not take (past the 32nd, or past
    // the cut of the -p value): the -p value from its first field not
    // taken (null when none), and the port arguments not taken. Both point
    // into the argument vector.
    const char* unscanned_listed_ports;
    char* const* unscanned_arguments;
    int unscanned_argument_count;
};

constexpr int max_retries = 10;

// Fills `settings` from the arguments and returns true, or writes the usage
// text or an error to standard error, sets `exit_status` (0 after -h, 1 after
// an error) and returns false: the process should then end with it.
bool parse_command_line(int argc, char** argv, scan_settings& settings, int& exit_status);

void print_usage(const char* program_name);

// Calls `report` with each port the command line named that the run does
// not take (`length` bytes of text, not ended by a zero byte), in the order
// given. Allocates nothing.
void for_each_unscanned_port(const scan_settings& settings,
                             void (*report)(const char* port, std::size_t length));

// --help: the usage text and the long options, on standard output.
void print_help(const char* program_name);

// Reads a whole decimal number from `low` to `high` and nothing else into
// `value`; false for anything else. The long options are read this way.
bool read_strict_number(const char* text, int low, int high, int& value);

// Reads a number as atoi does (leading blanks, one sign, digits up to the
// first non-digit, 0 without digits), saturating at the limits of int.
int read_number(const char* text);
