#include "ascii.hpp"

namespace sim {
namespace {

constexpr std::uint8_t frame_start = ':';
constexpr std::uint8_t carriage_return = '\r';
constexpr std::uint8_t line_feed = '\n';

// Upper case on the wire; either case taken on receipt.
int hex_value(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void append_hex(Bytes& out, std::uint8_t byte)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back(static_cast<std::uint8_t>(digits[byte >> 4]));
    out.push_back(static_cast<std::uint8_t>(digits[byte & 0x0F]));
}

// How a run that starts with ':' ends, if it is shaped as a frame: hex
// digits, then CR LF, within the longest frame.
struct Shape {
    Sighting::Kind kind = Sighting::Kind::none;
    std::size_t digits = 0; // of a whole one
};

Shape shape_at(std::span<const std::uint8_t> rest)
{
    Shape shape;
    std::size_t at = 1;
    while (at < rest.size() && at < max_ascii_frame && hex_value(rest[at]) >= 0)
        ++at;
    // A frame cut short by the end of what has come, CR included, may
    // still be completed; anything else there (another ':' among them,
    // which starts a frame of its own) ends the run.
    if (at == rest.size() || (rest[at] == carriage_return && at + 1 == rest.size())) {
        if (rest.size() < max_ascii_frame)
            shape.kind = Sighting::Kind::partial;
        return shape;
    }
    if (rest[at] != carriage_return || rest[at + 1] != line_feed || at + 2 > max_ascii_frame)
        return shape;
    shape.kind = Sighting::Kind::request;
    shape.digits = at - 1;
    return shape;
}

// The bytes the digits stand for, LRC included; false for an odd number.
bool decode(std::span<const std::uint8_t> digits, Bytes& bytes)
{
    if (digits.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t k = 0; k < digits.size(); k += 2)
        bytes.push_back(
            static_cast<std::uint8_t>(hex_value(digits[k]) << 4 | hex_value(digits[k + 1])));
    return true;
}

} // namespace

std::uint8_t lrc(std::span<const std::uint8_t> bytes)
{
    std::uint8_t sum = 0;
    for (std::uint8_t byte : bytes)
        sum = static_cast<std::uint8_t>(sum + byte);
    return static_cast<std::uint8_t>(-sum);
}

Bytes ascii_frame(std::span<const std::uint8_t> message, bool good_lrc)
{
    Bytes frame;
    frame.reserve(1 + 2 * (message.size() + 1) + 2);
    frame.push_back(frame_start);
    for (std::uint8_t byte : message)
        append_hex(frame, byte);
    // Inverted, as badcrc inverts a byte of the CRC in RTU: both digits
    // change.
    append_hex(frame, static_cast<std::uint8_t>(good_lrc ? lrc(message) : ~lrc(message)));
    frame.push_back(carriage_return);
    frame.push_back(line_feed);
    return frame;
}

Sighting sight_ascii_request(std::span<const std::uint8_t> rest, Bytes& rtu_form)
{
    Sighting sighting;
    if (rest.empty() || rest[0] != frame_start)
        return sighting;
    const Shape shape = shape_at(rest);
    if (shape.kind != Sighting::Kind::request) {
        sighting.kind = shape.kind;
        return sighting;
    }
    // The address and the function at the least, then the LRC, which makes
    // the sum of them all zero.
    if (!decode(rest.subspan(1, shape.digits), rtu_form) || rtu_form.size() < 3
        || lrc(rtu_form) != 0)
        return sighting;
    rtu_form.pop_back();
    append_crc(rtu_form);
    const std::span<const std::uint8_t> frame(rtu_form);
    const auto pdu = frame.subspan(1, frame.size() - 3);
    sighting.kind = Sighting::Kind::request;
    sighting.size = 1 + shape.digits + 2;
    sighting.request =
        FramedRequest{frame, frame[0], parse_pdu(frame[0], pdu), Framing::ascii, sighting.size};
    return sighting;
}

bool holds_ascii_frame(std::span<const std::uint8_t> bytes, std::size_t after)
{
    Bytes decoded;
    for (std::size_t start = 0; start < bytes.size(); ++start) {
        if (bytes[start] != frame_start)
            continue;
        const auto rest = bytes.subspan(start);
        const Shape shape = shape_at(rest);
        // Any number of pairs whose sum is zero, however short: a listener
        // may take even those for a frame.
        if (shape.kind == Sighting::Kind::request && start + 1 + shape.digits + 2 > after
            && shape.digits != 0 && decode(rest.subspan(1, shape.digits), decoded)
            && lrc(decoded) == 0)
            return true;
    }
    return false;
}

} // namespace sim
