// The command line's own texts: the usage and the help, the version, and
// what is wrong with a command line.
#pragma once

#include "modbus/tables.h"

// The usage text, on standard error (after -h or a command-line error).
void print_usage(const char* program_name);

// The figures the help states: the bounds and defaults the command line
// holds its values to, handed over by it so that the help says what the
// check does. The addresses come from the Modbus floor.
struct help_figures {
    int most_retries;
    int slowest_listed_baud; // --bauds
    int fastest_listed_baud;
    int least_listen_ms;
    int most_listen_ms;
    int default_listen_ms;
};

// --help: the usage text and the long options, on standard output.
void print_help(const char* program_name, const help_figures& figures);

// --version: "kortel VERSION" on standard output.
void print_version();

// "Error: --NAME takes WANTED, not "TEXT"" (the value escaped).
void say_bad_value(const char* option_name, const char* text, const char* wanted);

// "Error: --NAME takes WHAT from LOW to HIGH, not "TEXT"": a number held to
// LOW..HIGH, WHAT saying what it counts ("a number", "a number of
// milliseconds").
void say_number_refused(const char* option_name, const char* text, const char* what, int low,
                        int high);

// "Error: --bauds takes baud rates among R1, R2, ... and RN, not "TEXT"":
// the `count` rates a list may hold.
void say_baud_refused(const char* text, const int* rates, int count);

// "Error: --formats takes formats of data bits 7 or 8, parity N, E or O and
// stop bits 1 or 2, not "TEXT"": each a choice among the characters given.
void say_format_refused(const char* text, const char* data_bits, const char* parities,
                        const char* stop_bits);

// "Error: --map-tables takes tables among holding, ... and discrete, not
// "TEXT"": the `count` tables a list may name.
void say_table_refused(const char* text, const modbus_table* tables, int count);

// "Error: --map-range takes up to N spans FROM-TO separated by commas, each
// two numbers from 0 to HIGHEST with FROM no more than TO, not "TEXT"".
void say_spans_refused(const char* text, int most_spans, int highest_address);

// "Error: PORT is required", then the usage.
void say_no_port(const char* program_name);

// "Error: FROM (F) > TO (T)"
void say_from_above_to(int first_address, int last_address);

// A port of the -p value cut short by its copy of `kept` characters is
// left out, and said so (escaped).
void say_port_cut(const char* field, int kept);

// An argument after the first port that looks like an option is taken as
// a port: worth a word before the scan.
void say_option_after_the_ports(const char* argument);

// "Error: --passive listens to serial lines only; PORT is reached over the
// network" (escaped).
void say_passive_needs_serial(const char* port);

// "Error: --OPTION cannot go with --OTHER: WHY"
void say_options_conflict(const char* option_name, const char* other_name, const char* why);

// "Error: --passive cannot go with OPTION: WHY", the option as written
// ("--map", "-r").
void say_passive_refuses(const char* option, const char* why);

// "Error: --OPTION needs --NEEDED"
void say_option_needs(const char* option_name, const char* needed_name);

// 'Error: --parallel takes each port once, not "PATH" twice', or for two
// paths to one device 'Error: --parallel takes each port once: "A" and "B"
// are the same port'.
void say_port_named_twice(const char* first, const char* again);
