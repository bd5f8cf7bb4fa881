// What a simulated slave answers to a request.
#include "slave.hpp"

#include "ascii.hpp"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

// The objects 0 to 2 are the basic ones, 3 to 6 the regular ones.
constexpr std::uint8_t last_basic_object = 2;
constexpr std::uint8_t last_regular_object = 6;
constexpr std::uint8_t basic_stream = 0x01;
constexpr std::uint8_t regular_stream = 0x02;

// id_fault=overrun: what the last object's length byte adds to its size.
constexpr std::size_t overrun_bytes = 10;
static_assert(max_object + overrun_bytes <= 0xFF, "the overrun must fit the length byte");
constexpr std::uint8_t mei_canopen = 0x0D;

void append_exception(Bytes& reply, std::uint8_t function, std::uint8_t code)
{
    reply.push_back(static_cast<std::uint8_t>(function | exception_flag));
    reply.push_back(code);
}

// The exception a read gets, if any, in the order a device checks: the
// function (one that lacks the table refuses the request before anything
// else can go wrong with it), the count, then the addresses.
std::optional<std::uint8_t> read_exception(const SlaveSpec& slave, const Request& request)
{
    const bool bits = reads_bits(request.function);
    if (slave.only && *slave.only != request.function)
        return 0x01;
    if (bits && slave.present_list(request.function) == nullptr)
        return 0x01;
    if (!bits && slave.exception)
        return slave.exception;
    const unsigned most = bits ? 2000 : 125;
    if (request.count < 1 || request.count > most
        || (slave.max_block && request.count > *slave.max_block))
        return 0x03;
    if (static_cast<std::uint32_t>(request.start) + request.count > 0x10000
        || !slave.holds_block(request))
        return 0x02;
    return std::nullopt;
}

void append_registers(const SlaveSpec& slave, const Request& request, Bytes& reply)
{
    reply.push_back(slave.byte_count.value_or(static_cast<std::uint8_t>(2 * request.count)));
    for (std::uint32_t n = 0; n < request.count; ++n) {
        const std::uint16_t value = slave.register_value(request.function, request.start + n);
        reply.push_back(static_cast<std::uint8_t>(value >> 8));
        reply.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
}

// One byte for each started 8 bits, the first bit in the lowest bit.
void append_bits(const SlaveSpec& slave, const Request& request, Bytes& reply)
{
    reply.push_back(static_cast<std::uint8_t>((request.count + 7) / 8));
    for (std::uint32_t byte = 0; 8 * byte < request.count; ++byte) {
        std::uint8_t packed = 0;
        for (std::uint32_t bit = 0; bit < 8 && 8 * byte + bit < request.count; ++bit)
            if (slave.bit_value(request.function, request.start + 8 * byte + bit))
                packed = static_cast<std::uint8_t>(packed | 1U << bit);
        reply.push_back(packed);
    }
}

void append_read(const SlaveSpec& slave, const Request& request, Bytes& reply)
{
    if (const auto exception = read_exception(slave, request)) {
        append_exception(reply, request.function, *exception);
        return;
    }
    reply.push_back(request.function);
    if (reads_bits(request.function))
        append_bits(slave, request, reply);
    else
        append_registers(slave, request, reply);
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

    const std::uint8_t last =
        request.read_code == basic_stream ? last_basic_object : last_regular_object;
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

} // namespace

const SlaveSpec* find_slave(const std::vector<SlaveSpec>& slaves, std::uint8_t address)
{
    for (const SlaveSpec& slave : slaves)
        if (slave.address == address)
            return &slave;
    return nullptr;
}

bool SlaveSpec::identifies() const
{
    return std::any_of(objects.begin(), objects.end(),
                       [](const auto& object) { return object.has_value(); });
}

std::uint16_t SlaveSpec::register_value(std::uint8_t function, std::uint32_t number) const
{
    const bool input = function == read_input_registers;
    const std::uint32_t first = input ? input_base : base;
    const auto& table = input ? inputs : values;
    if (number >= first && number - first < table.size())
        return table[number - first];
    // In a sparse table, a register no value covers reads its own number,
    // so that a map's values show where they came from.
    return present_list(function) != nullptr ? static_cast<std::uint16_t>(number) : 0;
}

bool SlaveSpec::bit_value(std::uint8_t function, std::uint32_t number) const
{
    // Patterns of their own, so that a master that reads the wrong table
    // shows it: coils at odd addresses are on, discrete inputs at multiples
    // of 3.
    return function == read_coils ? number % 2 == 1 : number % 3 == 0;
}

const PresentAddresses* SlaveSpec::present_list(std::uint8_t function) const
{
    const std::optional<PresentAddresses>* list = nullptr;
    switch (function) {
    case read_coils: list = &coils; break;
    case read_discrete_inputs: list = &discrete_inputs; break;
    case read_holding_registers: list = &holding_present; break;
    case read_input_registers: list = &input_present; break;
    default: return nullptr;
    }
    return list->has_value() ? &**list : nullptr;
}

bool SlaveSpec::holds_block(const Request& request) const
{
    const PresentAddresses* present = present_list(request.function);
    if (present == nullptr)
        return true;
    for (std::uint32_t n = request.start; n < std::uint32_t{request.start} + request.count; ++n)
        if (n >= present->size() || !(*present)[n])
            return false;
    return true;
}

bool SlaveSpec::ignores(const Request& request) const
{
    // silent_missing: a read refused for an address the table lacks gets
    // no reply at all, as from devices that keep quiet rather than refuse.
    return silent
           || (silent_missing && is_read(request.function)
               && read_exception(*this, request) == std::uint8_t{0x02} && !holds_block(request));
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
        append_read(slave, request, answer);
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
    return serial_frame(slave, build_answer(slave, request));
}

Bytes serial_frame(const SlaveSpec& slave, Bytes answer)
{
    Bytes reply = std::move(answer);
    if (slave.framing == Framing::ascii) {
        reply = ascii_frame(reply, !slave.badcrc);
    } else {
        append_crc(reply);
        if (slave.badcrc)
            reply.back() ^= 0xFF;
    }
    reply.insert(reply.begin(), slave.junk.begin(), slave.junk.end());
    reply.insert(reply.end(), slave.extra.begin(), slave.extra.end());
    return reply;
}

} // namespace sim
