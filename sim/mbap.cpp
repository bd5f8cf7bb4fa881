/*
 * Measures, reads and builds Modbus TCP frames: mbap_frame_size tells from the first six bytes how
 * many a frame needs, parse_mbap splits it once it is whole, and mbap_frame lays out a reply, high
 * byte first.
 */
#include "mbap.hpp"

namespace sim {
namespace {

constexpr std::size_t max_pdu = 253;

std::uint16_t word(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void push_word(Bytes& bytes, std::uint16_t value)
{
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

} // namespace

std::optional<std::size_t> mbap_frame_size(std::span<const std::uint8_t> bytes)
{
    // The length field ends at byte 6.
    if (bytes.size() < 6)
        return 0;
    const std::size_t length = word(bytes, 4);
    // The unit id counts too: a 5-byte PDU gives length 6 and a frame of 12 bytes, and 254 is the
    // most.
    if (length < 2 || length > 1 + max_pdu)
        return std::nullopt;
    return 6 + length;
}

MbapFrame parse_mbap(std::span<const std::uint8_t> frame)
{
    MbapFrame mbap;
    mbap.transaction = word(frame, 0);
    mbap.protocol = word(frame, 2);
    mbap.unit = frame[6];
    // A view into frame, not a copy: it lasts only as long as the caller's bytes.
    mbap.pdu = frame.subspan(mbap_header_size);
    return mbap;
}

Bytes mbap_frame(std::uint16_t transaction, std::uint8_t unit, std::span<const std::uint8_t> pdu)
{
    Bytes frame;
    frame.reserve(mbap_header_size + pdu.size());
    push_word(frame, transaction);
    push_word(frame, 0);
    push_word(frame, static_cast<std::uint16_t>(1 + pdu.size()));
    frame.push_back(unit);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

} // namespace sim
