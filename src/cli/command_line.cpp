#include "cli/command_line.h"

#include "cli/line_lists.h"
#include "cli/map_options.h"
#include "modbus/frame_layout.h"
#include "modbus/tables.h"
#include "port/baud_table.h"
#include "port/endpoint.h"
#include "report/usage.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <getopt.h>

namespace {

// -p paths point into this copy, which lives for the whole run.
char port_argument_buffer[port_argument_size];

// The short options as they have always been; the leading '+' asks getopt
// to stop at the first argument that is not an option, as POSIX says,
// without looking at the environment: a path followed by "-v" is two ports.
constexpr char short_options[] = "+p:b:d:f:t:o:r:c:TBDSRvh";

// Long options have codes past every character.
enum long_option_code {
    option_exceptions = 256,
    option_input_registers,
    option_retries,
    option_identify,
    option_trace,
    option_json,
    option_help,
    option_version,
    option_bauds,
    option_formats,
    option_all_settings,
    option_rs485,
    option_passive,
    option_listen_time,
    option_parallel,
    option_capture,
    option_map,
    option_map_tables,
    option_map_range,
    option_framing,
};

constexpr option long_options[] = {
    {"exceptions", no_argument, nullptr, option_exceptions},
    {"input-registers", no_argument, nullptr, option_input_registers},
    {"retries", required_argument, nullptr, option_retries},
    {"identify", no_argument, nullptr, option_identify},
    {"trace", no_argument, nullptr, option_trace},
    {"json", no_argument, nullptr, option_json},
    {"help", no_argument, nullptr, option_help},
    {"version", no_argument, nullptr, option_version},
    {"bauds", required_argument, nullptr, option_bauds},
    {"formats", required_argument, nullptr, option_formats},
    {"all-settings", no_argument, nullptr, option_all_settings},
    {"rs485", no_argument, nullptr, option_rs485},
    {"passive", no_argument, nullptr, option_passive},
    {"listen-time", required_argument, nullptr, option_listen_time},
    {"parallel", no_argument, nullptr, option_parallel},
    {"capture", required_argument, nullptr, option_capture},
    {"map", no_argument, nullptr, option_map},
    {"map-tables", required_argument, nullptr, option_map_tables},
    {"map-range", required_argument, nullptr, option_map_range},
    {"framing", required_argument, nullptr, option_framing},
    {nullptr, 0, nullptr, 0},
};

scan_settings default_settings()
{
    scan_settings settings{};
    settings.line = line_setting{115200, 8, 'N', 1, nullptr};
    settings.first_address = lowest_slave_address;
    settings.last_address = highest_slave_address;
    settings.timeout_ms = 100;
    settings.start_register = 0;
    settings.register_count = 1;
    settings.mode = scan_mode::single;
    settings.listen_ms = default_listen_ms;
    settings.framings[0] = line_framing::rtu;
    settings.framing_count = 1;
    default_map_settings(settings.map);
    return settings;
}

// "8E1": data bits, parity letter as typed, stop bits. Shorter text is
// ignored and leaves the format as it was; returns whether it was read.
bool read_data_format(const char* text, line_setting& line)
{
    if (std::strlen(text) < 3)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    line.data_bits = bytes[0] - '0';
    line.parity = bytes[1];
    line.stop_bits = bytes[2] - '0';
    return true;
}

void add_port(scan_settings& settings, const char* path)
{
    if (settings.port_count < max_ports)
        settings.ports[settings.port_count++] = path;
}

// Whether the copy of the -p value ends inside a field that went on past
// it: that field, cut short, could name another port that exists
// (/dev/ttyUSB10 cut to /dev/ttyUSB1).
bool last_field_cut(const char* list)
{
    const std::size_t kept = port_argument_size - 1;
    return std::strlen(list) > kept && list[kept - 1] != ',' && list[kept] != ',';
}

// The -p value is split at commas; empty fields are skipped.
void add_listed_ports(scan_settings& settings, const char* list)
{
    std::snprintf(port_argument_buffer, sizeof port_argument_buffer, "%s", list);
    const bool cut = last_field_cut(list);
    char* rest = nullptr;
    for (char* field = strtok_r(port_argument_buffer, ",", &rest);
         field != nullptr && settings.port_count < max_ports;
         field = strtok_r(nullptr, ",", &rest)) {
        const bool last = *rest == '\0';
        if (cut && last)
            say_port_cut(field, port_argument_size - 1);
        else
            add_port(settings, field);
    }
}

// The ports left out are found again from the argument vector when they are
// reported, so that nothing has to be kept of them here.
void remember_unscanned_ports(scan_settings& settings, const char* port_list, int listed_taken,
                              char** arguments, int argument_count)
{
    settings.unscanned_listed_ports =
        port_list != nullptr ? field_at(port_list, listed_taken) : nullptr;
    const int arguments_taken = settings.port_count - listed_taken;
    settings.unscanned_arguments = arguments + arguments_taken;
    settings.unscanned_argument_count = argument_count - arguments_taken;
}

bool check_and_clamp(scan_settings& settings, const char* program_name, int& exit_status)
{
    exit_status = 1;
    if (settings.port_count == 0) {
        say_no_port(program_name);
        return false;
    }
    if (settings.first_address < lowest_slave_address)
        settings.first_address = lowest_slave_address;
    if (settings.last_address > highest_slave_address)
        settings.last_address = highest_slave_address;
    if (settings.first_address > settings.last_address) {
        say_from_above_to(settings.first_address, settings.last_address);
        return false;
    }
    if (settings.register_count > most_registers_per_read)
        settings.register_count = most_registers_per_read;
    if (settings.register_count < 1)
        settings.register_count = 1;
    exit_status = 0;
    return true;
}

// Refuses an entry of --bauds, naming every rate of the table, slowest
// first: the rates a list may hold.
void refuse_baud(const char* text)
{
    int rates[baud_table_size];
    for (std::size_t i = 0; i < baud_table_size; ++i)
        rates[i] = baud_at(i);
    say_baud_refused(text, rates, static_cast<int>(baud_table_size));
}

// A number of `low` to `high`, read strictly; a refusal names the same bounds.
bool read_bounded(const char* option_name, const char* text, const char* what, int low, int high,
                  int& value)
{
    if (read_strict_number(text, low, high, value))
        return true;
    say_number_refused(option_name, text, what, low, high);
    return false;
}

// The figures --help states, from the bounds the options are held to.
help_figures figures_for_help()
{
    help_figures figures{};
    figures.most_retries = max_retries;
    figures.slowest_listed_baud = baud_at(0);
    figures.fastest_listed_baud = baud_at(baud_table_size - 1);
    figures.least_listen_ms = least_listen_ms;
    figures.most_listen_ms = most_listen_ms;
    figures.default_listen_ms = default_listen_ms;
    return figures;
}

// --bauds or --formats; says which entry is refused and returns false.
bool read_list(int option, const char* text, scan_settings& settings)
{
    char entry[64];
    const char* refused = option == option_bauds
                              ? read_baud_list(text, settings.listed_bauds,
                                               settings.listed_baud_count, entry, sizeof entry)
                              : read_format_list(text, settings.listed_formats,
                                                 settings.listed_format_count, entry, sizeof entry);
    if (refused == nullptr)
        return true;
    if (option == option_bauds)
        refuse_baud(refused);
    else
        say_format_refused(refused, format_data_bits, format_parities, format_stop_bits);
    return false;
}

// --framing; says which entry is refused and returns false.
bool read_framings(const char* text, scan_settings& settings)
{
    char entry[64];
    const char* refused =
        read_framing_list(text, settings.framings, settings.framing_count, entry, sizeof entry);
    if (refused != nullptr) {
        say_bad_value("framing", refused, "framings among rtu and ascii");
        return false;
    }
    settings.framing_named = true;
    return true;
}

// Parsing ends at the first port, so "kortel /dev/ttyUSB0 -b 9600" scans at
// 115200 and then tries ports named "-b" and "9600". That stays as it is,
// but a port that looks like an option is worth a word before the scan.
// The first port comes after no port: it begins with a dash only when it
// is a lone "-", which getopt leaves as it is, and no option was lost.
void note_options_after_the_ports(int argc, char** argv, int first_port)
{
    for (int i = first_port + 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            continue;
        say_option_after_the_ports(argv[i]);
    }
}

// An option that means nothing when listening, as written, and why.
struct not_for_listening {
    int code;
    const char* name;
    const char* why;
};

constexpr not_for_listening options_not_for_listening[] = {
    {option_identify, "--identify", "asking a slave who it is sends a request"},
    {option_map, "--map", "mapping a slave's tables sends requests"},
    {option_map_tables, "--map-tables", "mapping a slave's tables sends requests"},
    {option_map_range, "--map-range", "mapping a slave's tables sends requests"},
    {option_retries, "--retries", "listening sends no request to ask again"},
    {option_exceptions, "--exceptions", "every exception heard is shown when listening"},
    {option_input_registers, "--input-registers",
     "listening hears whichever function the bus's master asks for"},
    // What a request would read, and whom it would ask.
    {'r', "-r", "listening hears whichever registers the bus's master asks for"},
    {'c', "-c", "listening hears whichever registers the bus's master asks for"},
    {'f', "-f", "listening hears every address the bus's master asks"},
    {'t', "-t", "listening hears every address the bus's master asks"},
};

// The first option given that means nothing when listening; null for none.
const not_for_listening* find_not_for_listening(int option)
{
    for (const not_for_listening& entry : options_not_for_listening)
        if (entry.code == option)
            return &entry;
    return nullptr;
}

// Listening sends nothing, so what only a request can do or learn is
// refused with it (the first such option given is named), and so is a port
// where there is no line to listen to.
bool check_passive(const scan_settings& settings, bool listen_time_given,
                   const not_for_listening* refused)
{
    if (!settings.passive) {
        if (listen_time_given)
            say_option_needs("listen-time", "passive");
        return !listen_time_given;
    }
    if (refused != nullptr) {
        say_passive_refuses(refused->name, refused->why);
        return false;
    }
    for (int i = 0; i < settings.port_count; ++i)
        if (kind_of_port(settings.ports[i]) != port_kind::serial) {
            say_passive_needs_serial(settings.ports[i]);
            return false;
        }
    return true;
}

} // namespace

bool read_strict_number(const char* text, int low, int high, int& value)
{
    long long number = 0;
    const char* p = text;
    if (*p == '\0')
        return false;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        number = number * 10 + (*p - '0');
        if (number > high)
            return false;
    }
    if (number < low)
        return false;
    value = static_cast<int>(number);
    return true;
}

int read_number(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; std::isdigit(*p); ++p) {
        value = value * 10 + (*p - '0');
        if (value >= limit) {
            value = limit;
            break;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

bool parse_command_line(int argc, char** argv, scan_settings& settings, int& exit_status)
{
    settings = default_settings();
    // A process started with an empty argument vector (execve allows it) has
    // no name of its own to show in the usage text.
    const char* program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "kortel";
    const char* port_list = nullptr;
    optind = 0;
    opterr = 1;
    int option;
    const char* last_value = nullptr; // the value of the last option that took one
    bool listen_time_given = false;
    const not_for_listening* not_listening = nullptr; // the first such option given
    while ((option = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        last_value = optarg;
        if (not_listening == nullptr)
            not_listening = find_not_for_listening(option);
        switch (option) {
        case 'p': port_list = optarg; break;
        case 'b': settings.line.baud = read_number(optarg); break;
        case 'd':
            // A -d that is ignored leaves Modbus ASCII at its own default too.
            if (read_data_format(optarg, settings.line))
                settings.format_given = true;
            break;
        case 'f': settings.first_address = read_number(optarg); break;
        case 't': settings.last_address = read_number(optarg); break;
        case 'o': settings.timeout_ms = read_number(optarg); break;
        case 'r': settings.start_register = read_number(optarg); break;
        case 'c': settings.register_count = read_number(optarg); break;
        case 'T': settings.mode = scan_mode::total_scan; break;
        case 'B': settings.mode = scan_mode::baud_scan; break;
        case 'D': settings.mode = scan_mode::format_scan; break;
        case 'S': settings.stop_on_first = true; break;
        case 'R': settings.summary_report = true; break;
        case 'v': settings.verbose = true; break;
        case option_exceptions: settings.count_exceptions = true; break;
        case option_input_registers: settings.input_registers = true; break;
        case option_identify: settings.identify = true; break;
        case option_trace: settings.trace = true; break;
        case option_json: settings.json = true; break;
        case option_help:
            print_help(program_name, figures_for_help());
            exit_status = 0;
            return false;
        case option_version:
            print_version();
            exit_status = 0;
            return false;
        case option_bauds:
        case option_formats:
            if (!read_list(option, optarg, settings)) {
                exit_status = 1;
                return false;
            }
            break;
        case option_framing:
            if (!read_framings(optarg, settings)) {
                exit_status = 1;
                return false;
            }
            break;
        case option_all_settings: settings.all_settings = true; break;
        case option_rs485: settings.rs485 = true; break;
        case option_passive: settings.passive = true; break;
        case option_parallel: settings.parallel = true; break;
        case option_listen_time:
            if (!read_bounded("listen-time", optarg, "a number of milliseconds", least_listen_ms,
                              most_listen_ms, settings.listen_ms)) {
                exit_status = 1;
                return false;
            }
            listen_time_given = true;
            break;
        case option_capture:
            if (*optarg == '\0') {
                say_bad_value("capture", optarg, "the name of a file");
                exit_status = 1;
                return false;
            }
            settings.capture_path = optarg;
            break;
        case option_map: settings.map.wanted = true; break;
        case option_map_tables:
        case option_map_range:
            if (!(option == option_map_tables ? read_map_tables(optarg, settings.map)
                                              : read_map_range(optarg, settings.map))) {
                exit_status = 1;
                return false;
            }
            break;
        case option_retries:
            if (!read_bounded("retries", optarg, "a number", 0, max_retries, settings.retries)) {
                exit_status = 1;
                return false;
            }
            break;
        case 'h':
            print_usage(program_name);
            exit_status = 0;
            return false;
        default: // getopt has already said what was wrong
            print_usage(program_name);
            exit_status = 1;
            return false;
        }
    }
    if (port_list != nullptr)
        add_listed_ports(settings, port_list);
    const int listed_taken = settings.port_count;
    for (int i = optind; i < argc; ++i)
        add_port(settings, argv[i]);
    if (!check_and_clamp(settings, program_name, exit_status))
        return false;
    if (!check_passive(settings, listen_time_given, not_listening)) {
        exit_status = 1;
        return false;
    }
    remember_unscanned_ports(settings, port_list, listed_taken, argv + optind, argc - optind);
    const bool double_dash =
        optind > 1 && argv[optind - 1] != last_value && std::strcmp(argv[optind - 1], "--") == 0;
    if (!double_dash)
        note_options_after_the_ports(argc, argv, optind);
    return true;
}
