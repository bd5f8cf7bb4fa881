#include "slave.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace sim {
namespace {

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

Bytes need_hex_bytes(std::string_view slave, std::string_view what, std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; }))
        throw UsageError("slave '" + std::string(slave) + "': " + std::string(what) +
                         " needs an even number of hex digits");
    Bytes bytes;
    for (std::size_t k = 0; k < text.size(); k += 2)
        bytes.push_back(static_cast<std::uint8_t>(hex_digit(text[k]) << 4 | hex_digit(text[k + 1])));
    return bytes;
}

std::uint32_t need_number(std::string_view slave, std::string_view what, std::string_view text,
                          std::uint32_t max)
{
    const auto value = parse_unsigned(text, max, true);
    if (!value)
        throw UsageError("slave '" + std::string(slave) + "': " + std::string(what) + " '" +
                         std::string(text) + "' is not a number from 0 to " + std::to_string(max));
    return *value;
}

std::vector<std::uint16_t> need_values(std::string_view slave, std::string_view list)
{
    std::vector<std::uint16_t> values;
    for (std::string_view item : split(list, ','))
        values.push_back(static_cast<std::uint16_t>(need_number(slave, "register value", item, 0xFFFF)));
    return values;
}

// A reply is at most 256 bytes: the address, the function, the byte count
// and the CRC leave this many for the server id (a PDU of 253 bytes).
constexpr std::size_t max_server_id = 251;

// The options that give the identification objects, in the order of their
// ids.
constexpr std::array<std::string_view, 7> object_options = {"vendor", "product", "revision", "url",
                                                            "name",   "model",   "application"};

// The objects 0 to 2 are the basic ones, 3 to 6 the regular ones.
constexpr std::uint8_t last_basic_object = 2;
constexpr std::uint8_t last_regular_object = 6;
constexpr std::uint8_t basic_stream = 0x01;
constexpr std::uint8_t regular_stream = 0x02;

// The objects of an identification reply share the 256 bytes of a frame
// with the address, the function, the MEI type, the read code, the
// conformity level, more follows, the next object id, the number of
// objects and the CRC: 246 bytes, each object's id and length included.
constexpr std::size_t objects_room = 246;
constexpr std::size_t max_object = objects_room - 2;

// id_fault=overrun: what the last object's length byte adds to its size.
constexpr std::size_t overrun_bytes = 10;
static_assert(max_object + overrun_bytes <= 0xFF, "the overrun must fit the length byte");
constexpr std::uint8_t mei_canopen = 0x0D;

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
        if (k + 2 >= text.size() || hex_digit(text[k + 1]) < 0 || hex_digit(text[k + 2]) < 0)
            throw UsageError("slave '" + std::string(slave) + "': " + std::string(what) +
                             ": '%' must be followed by two hex digits (%25 for '%' itself)");
        bytes.push_back(static_cast<std::uint8_t>(hex_digit(text[k + 1]) << 4 | hex_digit(text[k + 2])));
        k += 2;
    }
    if (bytes.size() > max_object)
        throw UsageError("slave '" + std::string(slave) + "': " + std::string(what) + " is " +
                         std::to_string(bytes.size()) + " bytes long, more than the " +
                         std::to_string(max_object) + " a reply can hold");
    return bytes;
}

void append_exception(Bytes& reply, std::uint8_t function, std::uint8_t code)
{
    reply.push_back(static_cast<std::uint8_t>(function | exception_flag));
    reply.push_back(code);
}

void append_registers(const SlaveSpec& slave, const Request& request, Bytes& reply)
{
    // The function is the first thing a device checks: one that lacks the
    // table refuses the request before anything else can go wrong with it.
    std::optional<std::uint8_t> exception;
    if (slave.only && *slave.only != request.function)
        exception = 0x01;
    else
        exception = slave.exception;
    if (!exception) {
        if (request.count < 1 || request.count > 125)
            exception = 0x03;
        else if (static_cast<std::uint32_t>(request.start) + request.count > 0x10000)
            exception = 0x02;
    }
    if (exception) {
        append_exception(reply, request.function, *exception);
        return;
    }
    reply.push_back(request.function);
    reply.push_back(slave.byte_count.value_or(static_cast<std::uint8_t>(2 * request.count)));
    for (std::uint32_t n = 0; n < request.count; ++n) {
        const std::uint16_t value = slave.register_value(request.function, request.start + n);
        reply.push_back(static_cast<std::uint8_t>(value >> 8));
        reply.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
}

void append_server_id(const SlaveSpec& slave, Bytes& reply)
{
    if (!slave.server_id) {
        append_exception(reply, report_server_id, 0x01);
        return;
    }
    reply.push_back(report_server_id);
    reply.push_back(static_cast<std::uint8_t>(slave.server_id->size()));
    reply.insert(reply.end(), slave.server_id->begin(), slave.server_id->end());
}

void append_identification(const SlaveSpec& slave, const Request& request, Bytes& reply)
{
    const auto has = [&](std::uint8_t id) { return slave.objects[id].has_value(); };
    if (!slave.identifies()) {
        append_exception(reply, encapsulated_interface, 0x01);
        return;
    }
    if (request.read_code != basic_stream && request.read_code != regular_stream) {
        append_exception(reply, encapsulated_interface, 0x03);
        return;
    }

    const std::uint8_t last = request.read_code == basic_stream ? last_basic_object : last_regular_object;
    std::vector<std::uint8_t> stream;
    for (std::uint8_t id = 0; id <= last; ++id)
        if (has(id))
            stream.push_back(id);
    // A master that lost its place, or asks for an object the device lacks
    // past the end, gets the stream again from its start.
    auto first = std::find_if(stream.begin(), stream.end(),
                              [&](std::uint8_t id) { return id >= request.object_id; });
    if (first == stream.end())
        first = stream.begin();
    auto end = first;
    std::size_t room = objects_room;
    while (end != stream.end() && end - first < static_cast<std::ptrdiff_t>(slave.objects_per_reply)
           && 2 + slave.objects[*end]->size() <= room) {
        room -= 2 + slave.objects[*end]->size();
        ++end;
    }
    // An endless stream sends a master back for the objects it has just
    // been given, for ever.
    const bool endless = slave.id_fault == IdFault::endless;
    const bool more = endless || end != stream.end();
    std::uint8_t next = 0x00;
    if (endless)
        next = request.object_id;
    else if (more)
        next = *end;

    bool regular = false;
    for (std::uint8_t id = last_basic_object + 1; id <= last_regular_object; ++id)
        regular = regular || has(id);
    reply.push_back(encapsulated_interface);
    reply.push_back(slave.id_fault == IdFault::mei ? mei_canopen : mei_device_identification);
    reply.push_back(request.read_code);
    reply.push_back(slave.conformity.value_or(regular ? 0x82 : 0x81));
    reply.push_back(more ? 0xFF : 0x00);
    reply.push_back(next);
    reply.push_back(static_cast<std::uint8_t>(end - first));
    std::size_t last_length = 0;
    for (auto id = first; id != end; ++id) {
        const Bytes& object = *slave.objects[*id];
        reply.push_back(*id);
        last_length = reply.size();
        reply.push_back(static_cast<std::uint8_t>(object.size()));
        reply.insert(reply.end(), object.begin(), object.end());
    }
    // A master that trusts the length waits for bytes that never come, or
    // takes the CRC and what follows it for the object's.
    if (slave.id_fault == IdFault::overrun && last_length != 0)
        reply[last_length] = static_cast<std::uint8_t>(reply[last_length] + overrun_bytes);
}

}  // namespace

std::optional<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max, bool allow_hex)
{
    int base = 10;
    if (allow_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

LineSetting parse_line_setting(std::string_view text)
{
    static constexpr std::array<unsigned, 30> bauds = {
        50,     75,     110,    134,    150,     200,     300,     600,     1200,    1800,
        2400,   4800,   9600,   19200,  38400,   57600,   115200,  230400,  460800,  500000,
        576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    const auto error = [&] {
        return UsageError("line setting '" + std::string(text) +
                          "' is not BAUD-DPS with a standard baud rate, 7 or 8 data bits, "
                          "parity N, E or O and 1 or 2 stop bits (e.g. 9600-8N1)");
    };
    const auto dash = text.find('-');
    if (dash == std::string_view::npos || text.size() - dash != 4)
        throw error();
    const auto baud = parse_unsigned(text.substr(0, dash), 4000000, false);
    if (!baud || std::find(bauds.begin(), bauds.end(), *baud) == bauds.end())
        throw error();
    const char data = text[dash + 1];
    const char parity = text[dash + 2];
    const char stop = text[dash + 3];
    if ((data != '7' && data != '8') || (parity != 'N' && parity != 'E' && parity != 'O') ||
        (stop != '1' && stop != '2'))
        throw error();
    LineSetting line;
    line.baud = *baud;
    line.data_bits = data - '0';
    line.parity = parity;
    line.stop_bits = stop - '0';
    line.text = std::string(text);
    return line;
}

bool SlaveSpec::identifies() const
{
    return std::any_of(objects.begin(), objects.end(), [](const auto& object) { return object.has_value(); });
}

std::uint16_t SlaveSpec::register_value(std::uint8_t function, std::uint32_t number) const
{
    const bool input = function == read_input_registers;
    const std::uint32_t first = input ? input_base : base;
    const auto& table = input ? inputs : values;
    if (number < first || number - first >= table.size())
        return 0;
    return table[number - first];
}

SlaveSpec parse_slave(std::string_view text)
{
    const auto fields = split(text, ':');
    SlaveSpec slave;

    std::string_view head = fields[0];
    std::string_view value_list;
    bool has_values = false;
    if (const auto eq = head.find('='); eq != std::string_view::npos) {
        value_list = head.substr(eq + 1);
        head = head.substr(0, eq);
        has_values = true;
    }
    const auto address = parse_unsigned(head, 247, false);
    if (!address || *address == 0)
        throw UsageError("slave '" + std::string(text) + "': address must be 1 to 247");
    slave.address = static_cast<std::uint8_t>(*address);
    if (has_values)
        slave.values = need_values(text, value_list);

    std::vector<std::string_view> seen;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string_view option = fields[i];
        const auto eq = option.find('=');
        const std::string_view name = option.substr(0, eq);
        const std::string_view arg = eq == std::string_view::npos ? std::string_view() : option.substr(eq + 1);
        const bool has_arg = eq != std::string_view::npos;
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            throw UsageError("slave '" + std::string(text) + "': option '" + std::string(name) + "' given twice");
        seen.push_back(name);

        static constexpr std::array<std::string_view, 18> known = {
            "base",      "input", "input_base", "only",  "line", "delay",  "trickle",
            "exception", "from",  "count",      "extra", "junk", "badcrc", "silent",
            "server_id", "conformity", "id_per_reply", "id_fault"};
        const auto object = std::find(object_options.begin(), object_options.end(), name);
        if (object == object_options.end() && std::find(known.begin(), known.end(), name) == known.end())
            throw UsageError("slave '" + std::string(text) + "': unknown option '" + std::string(name) + "'");
        const bool is_flag = name == "badcrc" || name == "silent";
        if (is_flag == has_arg)
            throw UsageError("slave '" + std::string(text) + "': option '" + std::string(option) +
                             (is_flag ? "' takes no value" : "' needs a value (NAME=VALUE)"));

        if (object != object_options.end()) {
            const auto id = static_cast<std::size_t>(object - object_options.begin());
            slave.objects[id] = need_text(text, name, arg);
        } else if (name == "base")
            slave.base = static_cast<std::uint16_t>(need_number(text, "base", arg, 0xFFFF));
        else if (name == "input")
            slave.inputs = need_values(text, arg);
        else if (name == "input_base")
            slave.input_base = static_cast<std::uint16_t>(need_number(text, "input_base", arg, 0xFFFF));
        else if (name == "only") {
            if (arg != "3" && arg != "4")
                throw UsageError("slave '" + std::string(text) + "': only takes 3 or 4, got '" +
                                 std::string(arg) + "'");
            slave.only = arg == "3" ? read_holding_registers : read_input_registers;
        } else if (name == "line")
            slave.line = parse_line_setting(arg);
        else if (name == "delay")
            slave.delay_ms = need_number(text, "delay", arg, 3600000);
        else if (name == "trickle")
            slave.trickle_ms = need_number(text, "trickle", arg, 60000);
        else if (name == "exception")
            slave.exception = static_cast<std::uint8_t>(need_number(text, "exception code", arg, 0xFF));
        else if (name == "from")
            slave.from = static_cast<std::uint8_t>(need_number(text, "from address", arg, 0xFF));
        else if (name == "count")
            slave.byte_count = static_cast<std::uint8_t>(need_number(text, "byte count", arg, 0xFF));
        else if (name == "extra")
            slave.extra = need_hex_bytes(text, "extra", arg);
        else if (name == "junk")
            slave.junk = need_hex_bytes(text, "junk", arg);
        else if (name == "server_id") {
            slave.server_id = need_hex_bytes(text, "server_id", arg);
            if (slave.server_id->size() > max_server_id)
                throw UsageError("slave '" + std::string(text) + "': server_id holds at most " +
                                 std::to_string(max_server_id) + " bytes");
        } else if (name == "conformity")
            slave.conformity = static_cast<std::uint8_t>(need_number(text, "conformity level", arg, 0xFF));
        else if (name == "id_per_reply") {
            const auto n = parse_unsigned(arg, static_cast<std::uint32_t>(object_options.size()), false);
            if (!n || *n == 0)
                throw UsageError("slave '" + std::string(text) + "': id_per_reply takes 1 to 7, got '" +
                                 std::string(arg) + "'");
            slave.objects_per_reply = *n;
        } else if (name == "id_fault") {
            if (arg == "overrun")
                slave.id_fault = IdFault::overrun;
            else if (arg == "endless")
                slave.id_fault = IdFault::endless;
            else if (arg == "mei")
                slave.id_fault = IdFault::mei;
            else
                throw UsageError("slave '" + std::string(text) +
                                 "': id_fault takes overrun, endless or mei, got '" + std::string(arg) + "'");
        } else if (name == "badcrc")
            slave.badcrc = true;
        else
            slave.silent = true;
    }
    const bool per_reply_given = std::find(seen.begin(), seen.end(), "id_per_reply") != seen.end();
    if (!slave.identifies() && (slave.conformity || per_reply_given || slave.id_fault != IdFault::none))
        throw UsageError("slave '" + std::string(text) +
                         "': conformity=, id_per_reply= and id_fault= need an identification object "
                         "(vendor=...)");
    if (static_cast<std::size_t>(slave.base) + slave.values.size() > 0x10000)
        throw UsageError("slave '" + std::string(text) + "': the values run past register 65535");
    if (static_cast<std::size_t>(slave.input_base) + slave.inputs.size() > 0x10000)
        throw UsageError("slave '" + std::string(text) + "': the input values run past register 65535");
    return slave;
}

Bytes build_answer(const SlaveSpec& slave, const Request& request)
{
    Bytes answer;
    answer.push_back(slave.from.value_or(slave.address));
    if (request.function == report_server_id)
        append_server_id(slave, answer);
    else if (request.function == encapsulated_interface)
        append_identification(slave, request, answer);
    else
        append_registers(slave, request, answer);
    return answer;
}

Bytes build_refusal(const SlaveSpec& slave, std::span<const std::uint8_t> pdu)
{
    const std::uint8_t function = pdu[0];
    const bool known = request_size(function) != 0
                       && (function != encapsulated_interface
                           || (pdu.size() >= 2 && pdu[1] == mei_device_identification));
    Bytes answer;
    answer.push_back(slave.from.value_or(slave.address));
    append_exception(answer, function, known ? 0x03 : 0x01);
    return answer;
}

Bytes build_reply(const SlaveSpec& slave, const Request& request)
{
    Bytes reply = build_answer(slave, request);
    append_crc(reply);
    if (slave.badcrc)
        reply.back() ^= 0xFF;
    reply.insert(reply.begin(), slave.junk.begin(), slave.junk.end());
    reply.insert(reply.end(), slave.extra.begin(), slave.extra.end());
    return reply;
}

}  // namespace sim
