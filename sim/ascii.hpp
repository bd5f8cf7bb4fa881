// Modbus ASCII framing: ':', then the address, the function and the data,
// each byte as two hex digits, then the LRC as two hex digits, then CR LF.
// Pure: the serial line hands its framing to these, and the bus asks them
// whether bytes it makes up could be taken for a frame.
#pragma once

#include "serial.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

// The longest frame: ':', 253 bytes of PDU and the address, the LRC, each
// as two characters, and CR LF.
constexpr std::size_t max_ascii_frame = 513;

// The two's complement of the 8-bit sum of bytes: what makes the sum of
// the bytes and their LRC zero.
std::uint8_t lrc(std::span<const std::uint8_t> bytes);

// message (the address, the function and the data) framed, in upper-case
// hex; with good_lrc false the LRC is spoiled.
Bytes ascii_frame(std::span<const std::uint8_t> message, bool good_lrc = true);

// What the bytes at the front of rest are in ASCII: a request, whole with a
// good LRC, the start of one that may still be coming in, or none. A
// request's frame is its RTU form (the address, the PDU and their CRC),
// written into rtu_form, which it points into; a PDU that is none of the
// requests known here comes with no Request, as the frame gives its length.
Sighting sight_ascii_request(std::span<const std::uint8_t> rest, Bytes& rtu_form);

// Whether some run of bytes that ends past the first `after` bytes is a
// well-formed ASCII frame with a good LRC, whatever it carries.
bool holds_ascii_frame(std::span<const std::uint8_t> bytes, std::size_t after);

} // namespace sim
