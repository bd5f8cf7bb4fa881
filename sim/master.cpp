#include "master.hpp"

#include "ascii.hpp"

#include <array>
#include <utility>

namespace sim {
namespace {

constexpr std::uint32_t max_poll_address = 247;
constexpr std::uint32_t max_function = 127; // 128 and above are exception replies

// A slave answers once it has seen the request end, by the silence of 3.5
// characters that follows it (a fixed 1750 us above 19200 baud), and after
// a millisecond of its own work: a listener that cuts frames by silence
// finds the request and the reply apart, as on a real line.
constexpr unsigned fixed_silence_us = 1750;
constexpr unsigned fixed_silence_above = 19200;
constexpr unsigned slave_work_ms = 1;

unsigned turnaround_ms(const LineSetting& bus)
{
    const unsigned bits = 1 + static_cast<unsigned>(bus.data_bits) + (bus.parity == 'N' ? 0U : 1U)
                          + static_cast<unsigned>(bus.stop_bits);
    const unsigned long long silence_us = bus.baud > fixed_silence_above
                                              ? fixed_silence_us
                                              : (3500000ULL * bits + bus.baud - 1) / bus.baud;
    return static_cast<unsigned>((silence_us + 999) / 1000) + slave_work_ms;
}

// A slave set to another line hears nothing but noise from the master.
bool talks_at(const SlaveSpec& slave, const LineSetting& bus)
{
    if (!slave.line)
        return true;
    const LineSetting& line = *slave.line;
    return line.baud == bus.baud && line.data_bits == bus.data_bits && line.parity == bus.parity
           && line.stop_bits == bus.stop_bits;
}

} // namespace

Poll parse_poll(std::string_view text)
{
    const auto error = [&] {
        return UsageError("--poll takes ADDR:FUNCTION:START:COUNT (ADDR 0 to 247, FUNCTION 1 to "
                          "127, START and COUNT 0 to 65535), got '"
                          + std::string(text) + "'");
    };
    std::array<std::uint32_t, 4> fields{};
    constexpr std::array<std::uint32_t, 4> maxima = {max_poll_address, max_function, 0xFFFF,
                                                     0xFFFF};
    std::string_view rest = text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto colon = rest.find(':');
        if ((colon == std::string_view::npos) != (i + 1 == fields.size()))
            throw error();
        const auto value = parse_unsigned(rest.substr(0, colon), maxima[i], true);
        if (!value)
            throw error();
        fields[i] = *value;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (fields[1] == 0)
        throw error();
    Poll poll;
    poll.address = static_cast<std::uint8_t>(fields[0]);
    poll.function = static_cast<std::uint8_t>(fields[1]);
    poll.start = static_cast<std::uint16_t>(fields[2]);
    poll.count = static_cast<std::uint16_t>(fields[3]);
    return poll;
}

Bytes poll_request(const Poll& poll, Framing framing)
{
    Bytes frame = {poll.address,
                   poll.function,
                   static_cast<std::uint8_t>(poll.start >> 8),
                   static_cast<std::uint8_t>(poll.start & 0xFF),
                   static_cast<std::uint8_t>(poll.count >> 8),
                   static_cast<std::uint8_t>(poll.count & 0xFF)};
    if (framing == Framing::ascii)
        return ascii_frame(frame);
    append_crc(frame);
    return frame;
}

// The turnaround stays that of RTU in ASCII, which needs no silence: as
// the time the slave takes to answer, and the master to ask again.
BusMaster::BusMaster(std::vector<Poll> polls, LineSetting bus, Framing framing)
    : polls_(std::move(polls)), bus_(std::move(bus)), framing_(framing),
      turnaround_ms_(turnaround_ms(bus_))
{
}

Exchange BusMaster::next(const std::vector<SlaveSpec>& slaves)
{
    const Poll& poll = polls_[next_];
    next_ = (next_ + 1) % polls_.size();
    Exchange exchange{poll_request(poll, framing_), std::nullopt};
    // A broadcast or an address without a slave gets nothing back, as on any
    // serial line.
    if (const SlaveSpec* slave = find_slave(slaves, poll.address))
        exchange.reply = reply(*slave, poll);
    return exchange;
}

std::optional<FramedReply> BusMaster::reply(const SlaveSpec& slave, const Poll& poll) const
{
    // A slave of the other framing cannot read the request at all.
    if (slave.silent || !talks_at(slave, bus_) || slave.framing != framing_)
        return std::nullopt;
    Bytes bytes;
    if (is_read(poll.function)) {
        Request request;
        request.address = poll.address;
        request.function = poll.function;
        request.start = poll.start;
        request.count = poll.count;
        bytes = build_reply(slave, request);
    } else {
        // A device knows the length of the requests of the functions it
        // has, so it refuses one it lacks, as it would over TCP.
        const Bytes request = poll_request(poll);
        const std::span<const std::uint8_t> pdu(request.data() + 1, request.size() - 3);
        bytes = serial_frame(slave, build_refusal(slave, pdu));
    }
    return FramedReply{std::move(bytes), slave.junk.size(), turnaround_ms_ + slave.delay_ms,
                       slave.trickle_ms};
}

} // namespace sim
