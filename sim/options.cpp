/*
 * Turns the argument list into an Options, or throws UsageError with the text to show the user.
 * parse_options walks the arguments once: words without a leading dash become slaves, and the
 * others are looked up in option_table, whose row names the parser that checks the value and
 * stores it. A Given array, indexed like the table, records which options were seen, since a field
 * at its default does not tell. Rules that tie options together are checked after the walk, so
 * they hold whatever the order of the arguments.
 */
#include "options.hpp"

#include "named.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace sim {
namespace {

// parse_chatter's error message lists these names by hand, so a kind added here has to be added
// there too.
constexpr std::array<Named<ChatterKind>, 6> chatter_kinds = {{{"nmea", ChatterKind::nmea},
                                                              {"at", ChatterKind::at},
                                                              {"esp", ChatterKind::esp},
                                                              {"modbus", ChatterKind::modbus},
                                                              {"text", ChatterKind::text},
                                                              {"binary", ChatterKind::binary}}};

// Read in both directions: parse_gateway goes from name to kind, gateway_kind_name from kind to
// name.
constexpr std::array<Named<GatewayKind>, 2> gateway_kinds = {
    {{"tcp", GatewayKind::tcp}, {"rtu-over-tcp", GatewayKind::rtu_over_tcp}}};

constexpr std::array<Named<Framing>, 2> framings = {
    {{"rtu", Framing::rtu}, {"ascii", Framing::ascii}}};

// NoiseMode::none has no entry: it is the default in Options, and '--noise none' is refused.
constexpr std::array<Named<NoiseMode>, 2> noise_modes = {
    {{"between", NoiseMode::between}, {"during", NoiseMode::during}}};

// A number of requests or connections, at least 1.
unsigned long parse_count(const std::string& option, const std::string& what,
                          const std::string& text)
{
    const auto n = parse_unsigned(text, 0xFFFFFFFF, false);
    // A text that does not parse and a plain 0 get the same message; what only supplies its noun.
    if (!n || *n == 0)
        throw UsageError(option + " needs a number of " + what + " of at least 1, got '" + text
                         + "'");
    return *n;
}

// The parsers of the options, one each, in the order of the table below.
// Each takes the option's value (empty for one that takes none) and throws
// UsageError for a value it cannot take.

void parse_link(Options& options, const std::string& value)
{
    options.link = value;
    // check_pty_options takes an empty link to mean that the option was not given, so '--link='
    // has to be refused here.
    if (options.link.empty())
        throw UsageError("--link needs a path");
}

void parse_log(Options& options, const std::string& value)
{
    options.log = value;
}

void parse_pid_file(Options& options, const std::string& value)
{
    options.pid_file = value;
}

void parse_background(Options& options, const std::string&)
{
    options.background = true;
}

void parse_lifetime(Options& options, const std::string& value)
{
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // strtod leaves end at the first character it did not use, so '10s' stops at 's' and is
    // refused. An empty value needs its own test, because end then points at the terminating null
    // as after a good number. strtod also reads 'inf' and 'nan'; nan would pass both comparisons,
    // so isfinite has to catch it.
    if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0
        || seconds > 31536000)
        throw UsageError("--lifetime needs a number of seconds greater than 0, got '" + value
                         + "'");
    options.lifetime_s = seconds;
}

void parse_echo(Options& options, const std::string&)
{
    options.echo = true;
}

void parse_echo_split(Options& options, const std::string& value)
{
    const auto n = parse_unsigned(value, 7, false);
    if (!n || *n == 0)
        throw UsageError("--echo-split needs a number of bytes from 1 to 7, got '" + value + "'");
    options.echo_split = *n;
    // Splitting implies echoing, so --echo need not be given as well, and the echo test in
    // check_gateway_options covers both options.
    options.echo = true;
}

void parse_echo_gap(Options& options, const std::string& value)
{
    const auto ms = parse_unsigned(value, 1000, false);
    // A gap of 0 is allowed, so only a failed parse is refused. That --echo-split goes with it can
    // be checked only once all arguments are read, in parse_options.
    if (!ms)
        throw UsageError("--echo-gap needs a number of milliseconds from 0 to 1000, got '" + value
                         + "'");
    options.echo_gap_ms = *ms;
}

void parse_chatter(Options& options, const std::string& value)
{
    // The value is KIND or KIND:PERIOD. 'nmea:200' gives the name 'nmea' and the period 200;
    // without a colon find returns npos, and substr(0, npos) is the whole value.
    const auto colon = value.find(':');
    const std::string name = value.substr(0, colon);
    const auto kind = find_named(chatter_kinds, name);
    if (!kind)
        throw UsageError("unknown chatter kind '" + name
                         + "' (nmea, at, esp, modbus, text, binary)");
    options.chatter = kind;
    // Without a period the field stays as it is: 50 from Options, unless an earlier --chatter set
    // another.
    if (colon == std::string::npos)
        return;
    const auto period = parse_unsigned(std::string_view(value).substr(colon + 1), 3600000, false);
    if (!period)
        throw UsageError("--chatter period must be a number of milliseconds, got '"
                         + value.substr(colon + 1) + "'");
    options.chatter_period_ms = *period;
}

void parse_noise(Options& options, const std::string& value)
{
    const auto mode = find_named(noise_modes, value);
    if (!mode)
        throw UsageError("--noise takes 'between' or 'during', got '" + value + "'");
    options.noise = *mode;
}

void parse_seed(Options& options, const std::string& value)
{
    const auto seed = parse_unsigned(value, 0xFFFFFFFF, true);
    if (!seed)
        throw UsageError("--seed needs a number, got '" + value + "'");
    options.seed = *seed;
}

void parse_hangup_after(Options& options, const std::string& value)
{
    options.hangup_after = parse_count("--hangup-after", "requests", value);
}

void parse_gateway(Options& options, const std::string& value)
{
    const auto kind = find_named(gateway_kinds, value);
    if (!kind)
        throw UsageError("--gateway takes tcp or rtu-over-tcp, got '" + value + "'");
    // Setting this makes parse_options apply the gateway's rules in place of the terminal's.
    options.gateway = kind;
}

void parse_listen(Options& options, const std::string& value)
{
    options.listen = parse_listen_address(value);
}

void parse_absent(Options& options, const std::string& value)
{
    const auto colon = value.find(':');
    // Starts at 0, so a value without a colon means no delay; ms is empty only when the text after
    // a colon failed to parse.
    std::optional<std::uint32_t> ms = 0;
    if (colon != std::string::npos)
        ms = parse_unsigned(std::string_view(value).substr(colon + 1), 3600000, false);
    const std::string kind = value.substr(0, colon);
    // 'exception:200' passes with ms 200 and 'silent' with ms 0, but 'silent:5' is refused: a
    // delay means nothing where no answer is sent.
    if (!ms || (kind != "exception" && (kind != "silent" || colon != std::string::npos)))
        throw UsageError("--absent takes exception, exception:MS (MS 0 to 3600000) or "
                         "silent, got '"
                         + value + "'");
    // Both fields are written each time, so a later --absent replaces an earlier one whole:
    // 'exception:200' and then 'silent' leaves a delay of 0.
    options.absent_silent = kind == "silent";
    options.absent_delay_ms = *ms;
}

void parse_wire_time(Options& options, const std::string&)
{
    options.wire_time = true;
}

void parse_close_after(Options& options, const std::string& value)
{
    options.close_after = parse_count("--close-after", "requests", value);
}

void parse_accept_limit(Options& options, const std::string& value)
{
    options.accept_limit = parse_count("--accept-limit", "connections", value);
}

void parse_stop_reading_after(Options& options, const std::string& value)
{
    options.stop_reading_after = parse_count("--stop-reading-after", "requests", value);
}

void parse_poll_entry(Options& options, const std::string& value)
{
    // Repeating --poll adds an entry where other options overwrite their field. The limit is
    // tested before the value is parsed, so one poll too many is reported as that even if it is
    // also malformed.
    if (options.polls.size() == max_polls)
        throw UsageError("--poll is given " + std::to_string(max_polls) + " times at most");
    options.polls.push_back(parse_poll(value));
}

void parse_poll_period(Options& options, const std::string& value)
{
    const auto ms = parse_unsigned(value, 60000, false);
    if (!ms || *ms == 0)
        throw UsageError("--poll-period needs a number of milliseconds from 1 to 60000, got '"
                         + value + "'");
    options.poll_period_ms = *ms;
}

void parse_bus(Options& options, const std::string& value)
{
    options.bus = parse_line_setting(value);
}

void parse_framing(Options& options, const std::string& value)
{
    const auto framing = find_named(framings, value);
    if (!framing)
        throw UsageError("--framing takes rtu or ascii, got '" + value + "'");
    options.framing = *framing;
}

// Tells parse_option whether to fetch a value; an option that takes nothing must leave the next
// argument alone.
enum class Takes { nothing, value };

// Where an option has a meaning: the terminal's own settings and traffic
// have none on a gateway, the faults of a connection none on the terminal.
enum class Scope { any, pty, gateway };

// A row's position also serves as the option's index in Given. The size of option_table has to
// match its rows exactly: a spare row would hold a null name, which option_index would then
// compare as a string.
struct OptionRow {
    const char* name;
    Takes takes;
    Scope scope;
    // Every parser has this one signature so that the table can hold them all; those of options
    // without a value ignore the second parameter.
    void (*parse)(Options& options, const std::string& value);
};

// An option given where it has no meaning is reported in the order of this
// table, whatever the order of the command line.
constexpr std::array<OptionRow, 23> option_table = {{
    {"--link", Takes::value, Scope::pty, parse_link},
    {"--log", Takes::value, Scope::any, parse_log},
    {"--pid-file", Takes::value, Scope::any, parse_pid_file},
    {"--background", Takes::nothing, Scope::any, parse_background},
    {"--lifetime", Takes::value, Scope::any, parse_lifetime},
    {"--echo", Takes::nothing, Scope::any, parse_echo},
    {"--echo-split", Takes::value, Scope::any, parse_echo_split},
    {"--echo-gap", Takes::value, Scope::any, parse_echo_gap},
    {"--chatter", Takes::value, Scope::pty, parse_chatter},
    {"--noise", Takes::value, Scope::pty, parse_noise},
    {"--seed", Takes::value, Scope::any, parse_seed},
    {"--hangup-after", Takes::value, Scope::pty, parse_hangup_after},
    {"--poll", Takes::value, Scope::pty, parse_poll_entry},
    {"--poll-period", Takes::value, Scope::pty, parse_poll_period},
    {"--bus", Takes::value, Scope::pty, parse_bus},
    {"--wire-time", Takes::nothing, Scope::pty, parse_wire_time},
    {"--framing", Takes::value, Scope::any, parse_framing},
    {"--gateway", Takes::value, Scope::any, parse_gateway},
    {"--listen", Takes::value, Scope::gateway, parse_listen},
    {"--absent", Takes::value, Scope::gateway, parse_absent},
    {"--close-after", Takes::value, Scope::gateway, parse_close_after},
    {"--accept-limit", Takes::value, Scope::gateway, parse_accept_limit},
    {"--stop-reading-after", Takes::value, Scope::gateway, parse_stop_reading_after},
}};

// Which rows of the table the command line gave.
using Given = std::array<bool, option_table.size()>;

// Returns the size of the table, one past its last row, for an unknown name. The comparison is of
// the text, not of pointers, because name is a string_view.
std::size_t option_index(std::string_view name)
{
    std::size_t index = 0;
    while (index < option_table.size() && option_table[index].name != name)
        ++index;
    return index;
}

// The name must be one from the table: the index is not tested, and that of an unknown name would
// lie outside given.
bool was_given(const Given& given, std::string_view name)
{
    return given[option_index(name)];
}

// The value of the option args[i] names: after '=' in the same argument,
// or the next argument, which it then uses up.
std::string option_value(const std::string& name, const std::optional<std::string>& inline_value,
                         const std::vector<std::string>& args, std::size_t& i)
{
    // An empty inline value still counts: '--log=' yields an empty string and does not use up the
    // next argument.
    if (inline_value)
        return *inline_value;
    if (i + 1 >= args.size())
        throw UsageError(name + " needs a value");
    // The next argument is taken whatever it looks like, so '--log --echo' logs to a file named
    // '--echo'. Advancing the caller's i keeps the loop in parse_options from reading the value
    // again as an argument.
    return args[++i];
}

// Parses the option args[i] (--name, --name=value or --name value).
void parse_option(Options& options, Given& given, const std::vector<std::string>& args,
                  std::size_t& i)
{
    const std::string& arg = args[i];
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Splits at the first '=' only: '--link=/tmp/a=b' is the option '--link' with the value
    // '/tmp/a=b'. An argument with a single dash is not split and is looked up whole.
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
    }
    const std::size_t index = option_index(name);
    // Has to come before the row is read, as index is out of range for an unknown name.
    if (index == option_table.size())
        throw UsageError("unknown option '" + name + "'");
    const OptionRow& row = option_table[index];
    if (row.takes == Takes::value) {
        row.parse(options, option_value(name, inline_value, args, i));
    } else {
        // '--echo=1' is an error, so that '--echo=0' cannot be mistaken for a way to switch it
        // off.
        if (inline_value)
            throw UsageError(name + " takes no value");
        row.parse(options, std::string());
    }
    given[index] = true;
}

// Throws for the first given option in table order that has this scope. The complaint is appended
// directly to the name, so it begins with its own space.
void refuse_scope(const Given& given, Scope scope, const char* complaint)
{
    for (std::size_t index = 0; index < option_table.size(); ++index)
        if (given[index] && option_table[index].scope == scope)
            throw UsageError(option_table[index].name + std::string(complaint));
}

// Expects options.gateway to be set and each slave's framing to be filled in already.
void check_gateway_options(const Options& options, const Given& given)
{
    refuse_scope(given, Scope::pty, " is for the pseudo-terminal, not for --gateway");
    if (!was_given(given, "--listen"))
        throw UsageError("--gateway needs --listen HOST:PORT");
    // The scope column cannot express this rule: echo is allowed on one kind of gateway and not on
    // the other.
    if (options.gateway == GatewayKind::tcp && options.echo)
        throw UsageError("--echo and --echo-split go with a serial line: the "
                         "pseudo-terminal or --gateway rtu-over-tcp");
    if (options.gateway != GatewayKind::tcp && was_given(given, "--absent"))
        throw UsageError("--absent goes with --gateway tcp");
    // A gateway's connections carry Modbus TCP or RTU frames, and nothing
    // there would turn a slave's ASCII into either.
    if (options.framing == Framing::ascii)
        throw UsageError("--framing ascii is for the pseudo-terminal, not for --gateway");
    // The default was refused above, so what is caught here is a slave that names ascii itself.
    for (const SlaveSpec& slave : options.slaves)
        if (slave.framing == Framing::ascii)
            throw UsageError("slave " + std::to_string(slave.address)
                             + ": ascii is for the pseudo-terminal, not for --gateway");
}

void check_pty_options(const Options& options, const Given& given)
{
    // Tested before the scopes, so '--listen' given alone is answered with what is required, not
    // with a complaint about --listen.
    if (options.link.empty())
        throw UsageError("--link PATH is required, or --gateway KIND with --listen HOST:PORT");
    refuse_scope(given, Scope::gateway, " goes with --gateway");
}

// Compares each slave with those before it and reports the first repeat: for 3, 5, 3 it throws at
// the third.
void check_addresses(const std::vector<SlaveSpec>& slaves)
{
    for (std::size_t i = 0; i < slaves.size(); ++i)
        for (std::size_t k = 0; k < i; ++k)
            if (slaves[i].address == slaves[k].address)
                throw UsageError("address " + std::to_string(slaves[i].address)
                                 + " is given twice");
}

} // namespace

const char* gateway_kind_name(GatewayKind kind)
{
    for (const auto& entry : gateway_kinds)
        if (entry.value == kind)
            return entry.name;
    return "";
}

Options parse_options(const std::vector<std::string>& args)
{
    Options options;
    // The braces set every flag to false; without them the array would start with indeterminate
    // values.
    Given given{};
    bool only_slaves = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone '-' does start with a dash, so it goes to parse_option and is refused there as
        // unknown.
        if (only_slaves || arg.empty() || arg[0] != '-') {
            options.slaves.push_back(parse_slave(arg));
        } else if (arg == "--") {
            // From here on everything is a slave, even with a leading dash.
            only_slaves = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
            // Returns before the checks below, so --help works without --link. Arguments before it
            // have been parsed and may already have thrown; those after it are not looked at.
            return options;
        } else {
            parse_option(options, given, args, i);
        }
    }

    // Done after the walk so that --framing also reaches slaves named before it, and before the
    // gateway checks, which read each slave's framing.
    for (SlaveSpec& slave : options.slaves)
        if (!slave.framing_given)
            slave.framing = options.framing;
    if (options.gateway)
        check_gateway_options(options, given);
    else
        check_pty_options(options, given);
    // echo_split has a value only if --echo-split was given.
    if (was_given(given, "--echo-gap") && !options.echo_split)
        throw UsageError("--echo-gap goes with --echo-split");
    for (const char* name : {"--poll-period", "--bus"})
        if (was_given(given, name) && options.polls.empty())
            throw UsageError(name + std::string(" goes with --poll"));
    check_addresses(options.slaves);
    return options;
}

} // namespace sim
