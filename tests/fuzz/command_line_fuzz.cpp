// Fuzzes the reading of the command line (parse_command_line).
//
// The input, split at its NUL bytes, is the argument vector, program name
// first; an empty input is an empty vector (argc 0). Every argument and the
// vector itself sit in heap blocks of exactly their size, so that a read
// past either is an AddressSanitizer report. Standard error is caught in
// memory, to check which message came, and kept off the terminal.
//
// An accepted command line must hold 1 to 32 ports, addresses 1 <= first <=
// last <= 247, 1 to 125 registers and 0 to 10 retries, with no word on
// standard error; a refused one must end with status 0 after the usage text
// or status 1 after one of the error texts; and no argument may be changed.
#include "fuzz_check.h"
#include "cli/command_line.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t max_arguments = 4096;

std::FILE* saved_stderr = nullptr;
std::FILE* caught_stream = nullptr;
char caught[1 << 18];

// What the program wrote on standard error during `parse`.
template <typename Parse> std::string_view catch_stderr(Parse parse)
{
    std::rewind(caught_stream);
    saved_stderr = stderr;
    stderr = caught_stream;
    parse();
    std::fflush(caught_stream);
    const long length = std::ftell(caught_stream);
    stderr = saved_stderr;
    return std::string_view(caught, length > 0 ? static_cast<std::size_t>(length) : 0);
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The usage text for `name`: its first two and its last example lines name
// the program, and it ends with an empty line.
bool is_usage(std::string_view text, const std::string& name)
{
    return starts_with(text, "Usage: " + name + " [options] PORT\n       " + name
                                 + " -p PORT [options]\n\nModbus RTU bus scanner.")
           && ends_with(text, "  " + name + " -b 9600 -d 8E1 -f 1 -t 30 -o 200 /dev/ttyS1\n\n");
}

// "Error: FROM (%d) > TO (%d)\n" with a first address above the last, both
// as clamped: first at least 1, last at most 247.
bool is_range_error(std::string_view text)
{
    int first = 0;
    int last = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "Error: FROM (%d) > TO (%d)", &first, &last) != 2)
        return false;
    char expected[64];
    std::snprintf(expected, sizeof expected, "Error: FROM (%d) > TO (%d)\n", first, last);
    return copy == expected && first > last && first >= 1 && last <= 247;
}

// The C library's word on a bad long option (unknown, ambiguous, missing or
// unwanted value), which quotes the argument as typed, then the usage text.
bool is_long_option_diagnostic(std::string_view text, const std::string& name)
{
    if (!starts_with(text, name + ": "))
        return false;
    const std::string_view rest = text.substr(name.size() + 2);
    if (!starts_with(rest, "unrecognized option '") && !starts_with(rest, "option '"))
        return false;
    const std::size_t usage = text.rfind("\nUsage: " + name + " [options] PORT\n");
    return usage != std::string_view::npos && is_usage(text.substr(usage + 1), name);
}

// A long option's value refused ("Error: --retries takes a number from 0
// to 10, not "..."", and the like for --bauds, --formats and --framing), quoted with
// every byte a terminal could take for a control made visible.
bool is_value_error(std::string_view text)
{
    if (!starts_with(text, "Error: --") || !ends_with(text, "\"\n"))
        return false;
    const std::size_t quote = text.find(", not \"");
    if (quote == std::string_view::npos || text.find(" takes ") > quote)
        return false;
    const std::size_t opening = quote + 7;
    if (opening > text.size() - 2)
        return false;
    for (const char c : text.substr(opening, text.size() - 2 - opening))
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

// A refused combination of options, or a port --passive or --parallel
// cannot take: one line opening "Error: --" in one of the known forms, with
// any port it quotes made visible.
bool is_combination_error(std::string_view text)
{
    if (!starts_with(text, "Error: --") || !ends_with(text, "\n"))
        return false;
    const std::string_view line = text.substr(0, text.size() - 1);
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    for (const std::string_view form :
         {std::string_view(" cannot go with "), std::string_view(" needs --"),
          std::string_view("Error: --passive listens to serial lines only; "),
          std::string_view("Error: --parallel takes each port once")})
        if (line.find(form) != std::string_view::npos)
            return true;
    return false;
}

// The note on a -p port cut short by the 1023-character copy, which may
// open what is said on any command line; the rest of what was said follows
// it. The port is quoted with every control byte made visible.
std::string_view after_cut_note(std::string_view text, const std::string& name)
{
    // A program name that begins the same way would make any text look like
    // the note: such a vector is checked without it.
    if (starts_with(name, "kortel: "))
        return text;
    const std::string_view opening = "kortel: leaving out \"";
    const std::string_view closing = "\": the -p value is cut at 1023 characters, and so is this "
                                     "port\n";
    if (!starts_with(text, opening))
        return text;
    // A program name may begin the same way: then it is no note.
    const std::size_t end = text.find(closing);
    if (end == std::string_view::npos)
        return text;
    for (const char c : text.substr(opening.size(), end - opening.size()))
        require(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
    return text.substr(end + closing.size());
}

// An accepted command line says nothing but a note on each port that looks
// like an option, with its text made visible.
bool only_notes(std::string_view text)
{
    const std::string_view opening = "kortel: note: \"";
    const std::string_view closing = "\" comes after the port and is taken as a port; put options "
                                     "before the ports\n";
    while (!text.empty()) {
        if (!starts_with(text, opening))
            return false;
        const std::size_t end = text.find(closing);
        if (end == std::string_view::npos)
            return false;
        for (const char c : text.substr(opening.size(), end - opening.size()))
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                return false;
        text.remove_prefix(end + closing.size());
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    caught_stream = fmemopen(caught, sizeof caught, "w");
    // --help and --version write on standard output: not on the fuzzer's.
    std::FILE* nowhere = std::fopen("/dev/null", "w");
    if (nowhere != nullptr)
        stdout = nowhere;
    return caught_stream == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> fields;
    if (size > 0) {
        const std::string_view input(reinterpret_cast<const char*>(data), size);
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = input.find('\0', start);
            fields.emplace_back(
                input.substr(start, end == std::string_view::npos ? end : end - start));
            if (end == std::string_view::npos || fields.size() == max_arguments)
                break;
            start = end + 1;
        }
    }
    const int argc = static_cast<int>(fields.size());
    std::vector<std::unique_ptr<char[]>> storage;
    const std::unique_ptr<char*[]> argv(new char*[fields.size() + 1]);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        storage.emplace_back(new char[fields[i].size() + 1]);
        std::memcpy(storage.back().get(), fields[i].c_str(), fields[i].size() + 1);
        argv[i] = storage.back().get();
    }
    argv[fields.size()] = nullptr;

    scan_settings settings;
    std::memset(&settings, 0xA5, sizeof settings);
    int exit_status = -12345;
    bool accepted = false;
    const std::string_view said_in_all = catch_stderr(
        [&] { accepted = parse_command_line(argc, argv.get(), settings, exit_status); });
    const std::string program = argc > 0 ? fields[0] : std::string("kortel");
    const std::string_view said = after_cut_note(said_in_all, program);

    for (std::size_t i = 0; i < fields.size(); ++i) {
        require(argv[i] == storage[i].get());
        require(std::memcmp(argv[i], fields[i].c_str(), fields[i].size() + 1) == 0);
    }
    require(argv[fields.size()] == nullptr);

    if (accepted) {
        require(exit_status == 0);
        require(only_notes(said));
        require(settings.port_count >= 1 && settings.port_count <= max_ports);
        require(settings.first_address >= 1);
        require(settings.first_address <= settings.last_address);
        require(settings.last_address <= 247);
        require(settings.register_count >= 1 && settings.register_count <= 125);
        require(settings.retries >= 0 && settings.retries <= max_retries);
        // --map: one to four tables, each once, and one to most_map_spans
        // spans of the table, in order, none touching the next.
        const map_settings& map = settings.map;
        require(map.table_count >= 1 && map.table_count <= modbus_table_count);
        for (int a = 0; a < map.table_count; ++a)
            for (int b = 0; b < a; ++b)
                require(map.tables[a] != map.tables[b]);
        require(map.span_count >= 1 && map.span_count <= most_map_spans);
        for (int i = 0; i < map.span_count; ++i) {
            require(map.spans[i].first <= map.spans[i].last);
            require(i == 0 || map.spans[i - 1].last + 1 < map.spans[i].first);
        }
        // --framing: RTU, ASCII or both, each once.
        require(settings.framing_count >= 1 && settings.framing_count <= max_framings);
        for (int i = 0; i < settings.framing_count; ++i)
            require(settings.framings[i] == line_framing::rtu
                    || settings.framings[i] == line_framing::ascii);
        require(settings.framing_count < 2 || settings.framings[0] != settings.framings[1]);
        require(settings.mode == scan_mode::single || settings.mode == scan_mode::baud_scan
                || settings.mode == scan_mode::format_scan
                || settings.mode == scan_mode::total_scan);
        // A port is an argument itself, or a non-empty field of the -p value
        // without a comma, cut to the 1023 characters that the copy holds.
        for (int p = 0; p < settings.port_count; ++p) {
            const char* port = settings.ports[p];
            require(port != nullptr);
            bool an_argument = false;
            for (int i = 1; i < argc; ++i)
                an_argument = an_argument || port == argv[i];
            if (!an_argument) {
                const std::size_t length = std::strlen(port);
                require(length >= 1 && length < port_argument_size);
                require(std::strchr(port, ',') == nullptr);
            }
        }
        return 0;
    }

    // Without an argument vector the usage text names the program "kortel".
    const std::string name = argc > 0 ? fields[0] : std::string("kortel");
    require(exit_status == 0 || exit_status == 1);
    if (exit_status == 0) {
        // -h (the usage text), or --help and --version, which say nothing
        // on standard error.
        require(is_usage(said, name) || said.empty());
        return 0;
    }
    // Status 1: no port, the range error, a refused combination, or a bad
    // option, which the C library reports naming the program and the option
    // character (any byte, a newline included) before the usage text. The program name is
    // any text, so each form is tried in full.
    const bool no_port =
        starts_with(said, "Error: PORT is required\n\n") && is_usage(said.substr(25), name);
    bool diagnosed = false;
    for (const char* what : {": invalid option -- '", ": option requires an argument -- '"}) {
        const std::string opening = name + what;
        if (starts_with(said, opening) && said.size() >= opening.size() + 3
            && said.substr(opening.size() + 1, 2) == "'\n")
            diagnosed = diagnosed || is_usage(said.substr(opening.size() + 3), name);
    }
    require(no_port || is_range_error(said) || diagnosed || is_long_option_diagnostic(said, name)
            || is_value_error(said) || is_combination_error(said));
    return 0;
}
