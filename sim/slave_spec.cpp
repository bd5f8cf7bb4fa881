// A slave as the command line gives it: ADDR[=V0,V1,...][:OPTION...],
// each OPTION a row of the table below.
#include "slave.hpp"

#include "named.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>

namespace sim {
namespace {

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// result is thus never empty, which parse_slave relies on for fields[0]. The parts are views into
// text and live no longer than it.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = text.find(separator);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos)
            return parts;
        text.remove_prefix(pos + 1);
    }
}

// The digit's value, 0 to 15, or -1 for any other character; callers test for -1 before they shift
// the result.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Every complaint about a slave starts so, quoting the whole of it.
std::string about(std::string_view slave)
{
    return "slave '" + std::string(slave) + "': ";
}

Bytes need_hex_bytes(std::string_view slave, std::string_view what, std::string_view text)
{
    // The whole text is checked first, so the loop below can take the digits in pairs without
    // looking again: "0aFF" becomes 0x0A, 0xFF. An empty text is refused, so an option read by
    // this holds at least one byte.
    if (text.empty() || text.size() % 2 != 0
        || !std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; }))
        throw UsageError(about(slave) + std::string(what) + " needs an even number of hex digits");
    Bytes bytes;
    for (std::size_t k = 0; k < text.size(); k += 2)
        bytes.push_back(
            static_cast<std::uint8_t>(hex_digit(text[k]) << 4 | hex_digit(text[k + 1])));
    return bytes;
}

// Takes decimal or 0x hex. Callers that narrow the result pass a max that fits the narrower type,
// so their casts lose nothing.
std::uint32_t need_number(std::string_view slave, std::string_view what, std::string_view text,
                          std::uint32_t max)
{
    const auto value = parse_unsigned(text, max, true);
    if (!value)
        throw UsageError(about(slave) + std::string(what) + " '" + std::string(text)
                         + "' is not a number from 0 to " + std::to_string(max));
    return *value;
}

std::vector<std::uint16_t> need_values(std::string_view slave, std::string_view list)
{
    std::vector<std::uint16_t> values;
    // An empty item is no number, so "5,,6", a trailing comma and an empty list are all refused.
    for (std::string_view item : split(list, ','))
        values.push_back(
            static_cast<std::uint16_t>(need_number(slave, "register value", item, 0xFFFF)));
    return values;
}

// TEXT with %XX (two hex digits) for the byte XX: the one way to put ':',
// which ends the option, or any byte at all into an object.
Bytes need_text(std::string_view slave, std::string_view what, std::string_view text)
{
    Bytes bytes;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] != '%') {
            bytes.push_back(static_cast<std::uint8_t>(text[k]));
            continue;
        }
        // Both digits must lie inside the text: for "%4", k + 2 is 2 and so is the size, which is
        // refused, while "%41" has size 3 and gives the byte 0x41.
        if (k + 2 >= text.size() || hex_digit(text[k + 1]) < 0 || hex_digit(text[k + 2]) < 0)
            throw UsageError(about(slave) + std::string(what)
                             + ": '%' must be followed by two hex digits (%25 for '%' itself)");
        bytes.push_back(
            static_cast<std::uint8_t>(hex_digit(text[k + 1]) << 4 | hex_digit(text[k + 2])));
        // With the loop's own ++k this passes all three characters of the escape.
        k += 2;
    }
    // Measured after decoding, so "%41" counts as one byte. An empty text passes, and gives an
    // object the device has, of length 0.
    if (bytes.size() > max_object)
        throw UsageError(about(slave) + std::string(what) + " is " + std::to_string(bytes.size())
                         + " bytes long, more than the " + std::to_string(max_object)
                         + " a reply can hold");
    return bytes;
}

// A reply is at most 256 bytes: the address, the function, the byte count
// and the CRC leave this many for the server id (a PDU of 253 bytes).
constexpr std::size_t max_server_id = 251;

constexpr std::array<Named<std::uint8_t>, 2> only_functions = {
    {{"3", read_holding_registers}, {"4", read_input_registers}}};

// IdFault::none has no name here: it is what a slave has when the option is left out.
constexpr std::array<Named<IdFault>, 3> id_faults = {
    {{"overrun", IdFault::overrun}, {"endless", IdFault::endless}, {"mei", IdFault::mei}}};

// One OPTION of a slave, NAME=VALUE or a bare NAME.
struct SlaveOption {
    std::string_view slave; // all of the slave's text, which complaints quote
    std::string_view name;
    std::string_view value; // empty for a bare NAME
};

// The parsers of the options, one each, in the order of the table below.
// Each throws UsageError for a value it cannot take.

void parse_base(SlaveSpec& slave, const SlaveOption& option)
{
    // Whether the values still fit above this base is left to check_slave, since it depends on the
    // values as well.
    slave.base =
        static_cast<std::uint16_t>(need_number(option.slave, "base", option.value, 0xFFFF));
}

void parse_input(SlaveSpec& slave, const SlaveOption& option)
{
    slave.inputs = need_values(option.slave, option.value);
}

void parse_input_base(SlaveSpec& slave, const SlaveOption& option)
{
    slave.input_base =
        static_cast<std::uint16_t>(need_number(option.slave, "input_base", option.value, 0xFFFF));
}

void parse_only(SlaveSpec& slave, const SlaveOption& option)
{
    const auto function = find_named(only_functions, option.value);
    if (!function)
        throw UsageError(about(option.slave) + "only takes 3 or 4, got '"
                         + std::string(option.value) + "'");
    slave.only = function;
}

void parse_line(SlaveSpec& slave, const SlaveOption& option)
{
    // A complaint from here quotes the line setting alone, not the whole slave as the other
    // options do.
    slave.line = parse_line_setting(option.value);
}

void parse_delay(SlaveSpec& slave, const SlaveOption& option)
{
    slave.delay_ms = need_number(option.slave, "delay", option.value, 3600000);
}

void parse_trickle(SlaveSpec& slave, const SlaveOption& option)
{
    slave.trickle_ms = need_number(option.slave, "trickle", option.value, 60000);
}

void parse_exception(SlaveSpec& slave, const SlaveOption& option)
{
    // Any code given counts, even 0, because read_exception asks only whether there is one. It
    // applies to register reads; those of coils and discrete inputs pass it by.
    slave.exception =
        static_cast<std::uint8_t>(need_number(option.slave, "exception code", option.value, 0xFF));
}

void parse_badcrc(SlaveSpec& slave, const SlaveOption&)
{
    slave.badcrc = true;
}

void parse_from(SlaveSpec& slave, const SlaveOption& option)
{
    // Changes only the address byte of the answer; find_slave still goes by the slave's own
    // address. Unlike that one, it may be any byte, 0 and 248 to 255 included.
    slave.from =
        static_cast<std::uint8_t>(need_number(option.slave, "from address", option.value, 0xFF));
}

void parse_silent(SlaveSpec& slave, const SlaveOption&)
{
    slave.silent = true;
}

void parse_count(SlaveSpec& slave, const SlaveOption& option)
{
    // Replaces the byte count in a register reply, not the registers sent: with count=6, a read of
    // 2 registers says 6 and carries 4 bytes.
    slave.byte_count =
        static_cast<std::uint8_t>(need_number(option.slave, "byte count", option.value, 0xFF));
}

void parse_extra(SlaveSpec& slave, const SlaveOption& option)
{
    slave.extra = need_hex_bytes(option.slave, "extra", option.value);
}

void parse_junk(SlaveSpec& slave, const SlaveOption& option)
{
    slave.junk = need_hex_bytes(option.slave, "junk", option.value);
}

void parse_server_id(SlaveSpec& slave, const SlaveOption& option)
{
    slave.server_id = need_hex_bytes(option.slave, "server_id", option.value);
    if (slave.server_id->size() > max_server_id)
        throw UsageError(about(option.slave) + "server_id holds at most "
                         + std::to_string(max_server_id) + " bytes");
}

// vendor= and the other objects: the option's name says which in its
// complaints.
template <std::size_t id> void parse_object(SlaveSpec& slave, const SlaveOption& option)
{
    // The index is a template parameter because each row of slave_keys holds a plain function
    // pointer, which has no room for an argument of its own.
    slave.objects[id] = need_text(option.slave, option.name, option.value);
}

void parse_conformity(SlaveSpec& slave, const SlaveOption& option)
{
    // Takes the place of the level append_identification would work out itself, 0x82 with a
    // regular object and 0x81 without.
    slave.conformity = static_cast<std::uint8_t>(
        need_number(option.slave, "conformity level", option.value, 0xFF));
}

void parse_id_per_reply(SlaveSpec& slave, const SlaveOption& option)
{
    // The upper limit is the size of the objects array, one place for each object a slave can
    // have.
    constexpr auto objects =
        static_cast<std::uint32_t>(std::tuple_size_v<decltype(SlaveSpec::objects)>);
    const auto n = parse_unsigned(option.value, objects, false);
    // 0 is refused because a reply would then carry no object and name the same one as next, so a
    // master following it would get nowhere.
    if (!n || *n == 0)
        throw UsageError(about(option.slave) + "id_per_reply takes 1 to 7, got '"
                         + std::string(option.value) + "'");
    slave.objects_per_reply = *n;
}

void parse_id_fault(SlaveSpec& slave, const SlaveOption& option)
{
    const auto fault = find_named(id_faults, option.value);
    if (!fault)
        throw UsageError(about(option.slave) + "id_fault takes overrun, endless or mei, got '"
                         + std::string(option.value) + "'");
    slave.id_fault = *fault;
}

// RANGES: "0-99,1000,40001-40010", the addresses a sparse table holds;
// ranges may overlap and come in any order; empty, the table holds none.
PresentAddresses need_ranges(std::string_view slave, std::string_view what, std::string_view list)
{
    PresentAddresses present(0x10000, false);
    // Needed before the split, which would make one empty item of an empty list, and need_number
    // would refuse that.
    if (list.empty()) // a table that is there, with nothing in it
        return present;
    for (std::string_view item : split(list, ',')) {
        // Without a dash, substr takes the whole item and the range is that one address. Hex works
        // on both sides, as in "0x10-0x1F"; a dash with nothing before or after it is refused.
        const auto dash = item.find('-');
        const std::uint32_t from = need_number(slave, what, item.substr(0, dash), 0xFFFF);
        const std::uint32_t to = dash == std::string_view::npos
                                     ? from
                                     : need_number(slave, what, item.substr(dash + 1), 0xFFFF);
        if (to < from)
            throw UsageError(about(slave) + std::string(what) + " range '" + std::string(item)
                             + "' ends before it begins");
        // The counter is wider than 16 bits so that a range ending at 65535 ends: there a 16-bit
        // one would wrap to 0 and go on.
        for (std::uint32_t a = from; a <= to; ++a)
            present[a] = true;
    }
    return present;
}

void parse_regs(SlaveSpec& slave, const SlaveOption& option)
{
    // The list decides which registers exist, the values only what they read. With "1=7:regs=5", a
    // read of register 0 gets exception 2 although a value was given for it, and register 5 reads
    // 5.
    slave.holding_present = need_ranges(option.slave, option.name, option.value);
}

void parse_inregs(SlaveSpec& slave, const SlaveOption& option)
{
    slave.input_present = need_ranges(option.slave, option.name, option.value);
}

void parse_coils(SlaveSpec& slave, const SlaveOption& option)
{
    // Giving the option at all makes the table exist: without it a read of coils gets exception 1,
    // with an empty "coils=" exception 2. The same holds for discrete=.
    slave.coils = need_ranges(option.slave, option.name, option.value);
}

void parse_discrete(SlaveSpec& slave, const SlaveOption& option)
{
    slave.discrete_inputs = need_ranges(option.slave, option.name, option.value);
}

void parse_max_block(SlaveSpec& slave, const SlaveOption& option)
{
    // 2000 is the most bits one read may ask for. Register reads are held to 125 anyway, so a
    // larger maxblock makes a difference to bits alone.
    const auto n = parse_unsigned(option.value, 2000, false);
    if (!n || *n == 0)
        throw UsageError(about(option.slave) + "maxblock takes 1 to 2000, got '"
                         + std::string(option.value) + "'");
    slave.max_block = *n;
}

void parse_silent_missing(SlaveSpec& slave, const SlaveOption&)
{
    slave.silent_missing = true;
}

void parse_quiet_after(SlaveSpec& slave, const SlaveOption& option)
{
    // The maximum is the largest number parse_unsigned can return.
    slave.quiet_after = need_number(option.slave, "quiet_after", option.value, 0xFFFFFFFF);
}

template <Framing framing> void parse_framing(SlaveSpec& slave, const SlaveOption&)
{
    slave.framing = framing;
    // Rtu is also the default of framing, so without this flag a slave that asks for it could not
    // be told from one that says nothing.
    slave.framing_given = true;
}

// Whether the option must be written NAME=VALUE or bare; parse_option enforces it before the
// parser is called, so the parsers of bare options can ignore what they are passed.
enum class Takes { nothing, value };

struct SlaveKey {
    const char* name;
    Takes takes;
    void (*parse)(SlaveSpec& slave, const SlaveOption& option);
};

// A new option needs a row here and the array size raised with it. A size above the number of rows
// would leave entries with a null name, which find_key would go on to compare.
constexpr std::array<SlaveKey, 34> slave_keys = {{
    {"base", Takes::value, parse_base},
    {"input", Takes::value, parse_input},
    {"input_base", Takes::value, parse_input_base},
    {"only", Takes::value, parse_only},
    {"line", Takes::value, parse_line},
    {"delay", Takes::value, parse_delay},
    {"trickle", Takes::value, parse_trickle},
    {"exception", Takes::value, parse_exception},
    {"badcrc", Takes::nothing, parse_badcrc},
    {"from", Takes::value, parse_from},
    {"silent", Takes::nothing, parse_silent},
    {"count", Takes::value, parse_count},
    {"extra", Takes::value, parse_extra},
    {"junk", Takes::value, parse_junk},
    {"server_id", Takes::value, parse_server_id},
    {"vendor", Takes::value, parse_object<0>},
    {"product", Takes::value, parse_object<1>},
    {"revision", Takes::value, parse_object<2>},
    {"url", Takes::value, parse_object<3>},
    {"name", Takes::value, parse_object<4>},
    {"model", Takes::value, parse_object<5>},
    {"application", Takes::value, parse_object<6>},
    {"conformity", Takes::value, parse_conformity},
    {"id_per_reply", Takes::value, parse_id_per_reply},
    {"id_fault", Takes::value, parse_id_fault},
    {"regs", Takes::value, parse_regs},
    {"inregs", Takes::value, parse_inregs},
    {"coils", Takes::value, parse_coils},
    {"discrete", Takes::value, parse_discrete},
    {"maxblock", Takes::value, parse_max_block},
    {"silent_missing", Takes::nothing, parse_silent_missing},
    {"quiet_after", Takes::value, parse_quiet_after},
    {"ascii", Takes::nothing, parse_framing<Framing::ascii>},
    {"rtu", Takes::nothing, parse_framing<Framing::rtu>},
}};

// Matches the whole name, case included. An empty name, as a trailing ':' leaves, matches no row
// and ends as an unknown option.
const SlaveKey* find_key(std::string_view name)
{
    for (const SlaveKey& key : slave_keys)
        if (key.name == name)
            return &key;
    return nullptr;
}

// ADDR[=V0,V1,...]
void parse_address_and_values(SlaveSpec& slave, std::string_view text, std::string_view head)
{
    std::string_view value_list;
    // Tells "1" from "1=": the first leaves the values empty, the second goes to need_values,
    // which refuses the empty list.
    bool has_values = false;
    if (const auto eq = head.find('='); eq != std::string_view::npos) {
        value_list = head.substr(eq + 1);
        head = head.substr(0, eq);
        has_values = true;
    }
    // Decimal only. In Modbus 0 is the broadcast address and those above 247 are reserved, so no
    // slave can have them.
    const auto address = parse_unsigned(head, 247, false);
    if (!address || *address == 0)
        throw UsageError(about(text) + "address must be 1 to 247");
    slave.address = static_cast<std::uint8_t>(*address);
    if (has_values)
        slave.values = need_values(text, value_list);
}

// NAME=VALUE or NAME, given once at most.
void parse_option(SlaveSpec& slave, std::string_view text, std::string_view field,
                  std::vector<std::string_view>& seen)
{
    // Only the first '=' divides, so a value may contain more of them: "vendor=a=b" gives the text
    // "a=b".
    const auto eq = field.find('=');
    const bool has_value = eq != std::string_view::npos;
    const SlaveOption option{text, field.substr(0, eq),
                             has_value ? field.substr(eq + 1) : std::string_view()};
    if (std::find(seen.begin(), seen.end(), option.name) != seen.end())
        throw UsageError(about(text) + "option '" + std::string(option.name) + "' given twice");
    seen.push_back(option.name);
    const SlaveKey* key = find_key(option.name);
    if (key == nullptr)
        throw UsageError(about(text) + "unknown option '" + std::string(option.name) + "'");
    const bool is_flag = key->takes == Takes::nothing;
    // Equal means wrong either way: a flag with a value, or an option that needs one without it.
    // What counts is the '=', so "silent=" is refused and "regs=" goes through with an empty
    // value.
    if (is_flag == has_value)
        throw UsageError(about(text) + "option '" + std::string(field)
                         + (is_flag ? "' takes no value" : "' needs a value (NAME=VALUE)"));
    key->parse(slave, option);
}

// What no single option can tell: how options and values fit together.
void check_slave(const SlaveSpec& slave, std::string_view text,
                 const std::vector<std::string_view>& seen)
{
    // Asks the names, as the fields cannot tell: ascii and rtu write the same one, the later over
    // the earlier, and id_per_reply=7 leaves its field at the default.
    const auto given = [&](std::string_view name) {
        return std::find(seen.begin(), seen.end(), name) != seen.end();
    };
    if (given("ascii") && given("rtu"))
        throw UsageError(about(text) + "ascii and rtu exclude each other");
    const bool per_reply_given = given("id_per_reply");
    if (!slave.identifies()
        && (slave.conformity || per_reply_given || slave.id_fault != IdFault::none))
        throw UsageError(about(text)
                         + "conformity=, id_per_reply= and id_fault= need an identification object "
                           "(vendor=...)");
    // Added up as size_t, since 16 bits would wrap. One value at base 65535 makes 65536 and fits;
    // two make 65537 and are refused.
    if (static_cast<std::size_t>(slave.base) + slave.values.size() > 0x10000)
        throw UsageError(about(text) + "the values run past register 65535");
    if (static_cast<std::size_t>(slave.input_base) + slave.inputs.size() > 0x10000)
        throw UsageError(about(text) + "the input values run past register 65535");
}

} // namespace

std::optional<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max,
                                            bool allow_hex)
{
    int base = 10;
    // The size test leaves a bare "0x" to the decimal reading, which stops at the x and so fails.
    if (allow_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return std::nullopt;
    // 64 bits wide, so that numbers somewhat past 32 bits are still read and then compared with
    // max; from_chars reports an error for those too long even for this.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is no digit, so the end must be checked to
    // refuse "12x". It skips no spaces and takes no sign for an unsigned value, so " 5", "+5" and
    // "-5" fail too.
    if (error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

LineSetting parse_line_setting(std::string_view text)
{
    static constexpr std::array<unsigned, 30> bauds = {
        50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
        2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
        576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    const auto error = [&] {
        return UsageError("line setting '" + std::string(text)
                          + "' is not BAUD-DPS with a standard baud rate, 7 or 8 data bits, "
                            "parity N, E or O and 1 or 2 stop bits (e.g. 9600-8N1)");
    };
    const auto dash = text.find('-');
    // The dash and exactly three characters must remain: in "19200-8O2" the dash is at 5 and the
    // size is 9, which leaves 4. The three reads below depend on this.
    if (dash == std::string_view::npos || text.size() - dash != 4)
        throw error();
    const auto baud = parse_unsigned(text.substr(0, dash), 4000000, false);
    if (!baud || std::find(bauds.begin(), bauds.end(), *baud) == bauds.end())
        throw error();
    const char data = text[dash + 1];
    const char parity = text[dash + 2];
    const char stop = text[dash + 3];
    if ((data != '7' && data != '8') || (parity != 'N' && parity != 'E' && parity != 'O')
        || (stop != '1' && stop != '2'))
        throw error();
    LineSetting line;
    line.baud = *baud;
    line.data_bits = data - '0';
    line.parity = parity;
    line.stop_bits = stop - '0';
    // A copy, because text is only a view and the setting may outlive it.
    line.text = std::string(text);
    return line;
}

// The fields may come in any order after the address, so the checks across options wait until all
// are read. The result owns its data and does not refer to text; the views in fields and seen end
// with this call.
SlaveSpec parse_slave(std::string_view text)
{
    const auto fields = split(text, ':');
    SlaveSpec slave;
    parse_address_and_values(slave, text, fields[0]);
    std::vector<std::string_view> seen;
    for (std::size_t i = 1; i < fields.size(); ++i)
        parse_option(slave, text, fields[i], seen);
    check_slave(slave, text, seen);
    return slave;
}

} // namespace sim
