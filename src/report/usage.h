// The command line's own texts: the usage and the help, the version, and
// what is wrong with a command line.
#pragma once

// The usage text, on standard error (after -h or a command-line error).
void print_usage(const char* program_name);

// --help: the usage text and the long options, on standard output.
void print_help(const char* program_name);

// --version: "kortel VERSION" on standard output.
void print_version();

// "Error: --NAME takes WANTED, not "TEXT"" (the value escaped).
void say_bad_value(const char* option_name, const char* text, const char* wanted);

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
