// Modbus ASCII's framing: a ':', then the address, the PDU and the LRC, each
// byte written as two hex digits, then CR LF. The rest of the program deals
// in RTU form (address, PDU, CRC); these turn one into the other. Pure.
#pragma once

#include <cstdint>

// The longest frame: ':', 255 bytes as 510 digits (address, a PDU of 253,
// the LRC), CR LF.
constexpr int max_ascii_frame = 513;

// The ASCII length of an RTU frame of `rtu_length` bytes, CRC included: the
// CRC's two bytes give way to the LRC's one.
constexpr int ascii_length_of(int rtu_length)
{
    return 1 + 2 * (rtu_length - 1) + 2;
}

// The two's complement of the sum of the bytes: what makes a frame's bytes,
// the LRC included, add up to 0.
std::uint8_t modbus_lrc(const std::uint8_t* bytes, int length);

// The ASCII form of an RTU frame of `length` bytes (3 to 256, CRC included)
// into `out` (room for ascii_length_of(length)), the digits in upper case.
// Returns its length.
int wrap_in_ascii(const std::uint8_t* rtu, int length, std::uint8_t* out);

enum class ascii_check {
    frame,     // a frame: its RTU form is out
    bad_lrc,   // written as a frame, but its LRC does not add up
    malformed, // no frame: a character that is no hex digit, an odd count
               // of digits, too few bytes, or no CR before the LF
};

struct ascii_decoded {
    ascii_check check;
    int rtu_length; // of a frame, its CRC included
};

// Reads the `length` characters from a ':' to the LF after it, the digits in
// either case, and, for a frame, writes its RTU form (the address, the PDU
// and the CRC computed for them) into `rtu` (room for 256 bytes).
ascii_decoded unwrap_from_ascii(const std::uint8_t* line, int length, std::uint8_t* rtu);
