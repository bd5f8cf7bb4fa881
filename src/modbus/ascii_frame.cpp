/*
 * Turns an RTU frame into a line of Modbus ASCII and back, on the caller's buffers and with no
 * state kept. Wrapping leaves the CRC out and puts an LRC after the data. Unwrapping checks the
 * line's outline first, then decodes and sums the digits in one pass, and computes a new CRC for
 * the result.
 */
#include "modbus/ascii_frame.h"

#include "modbus/crc16.h"

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Address, function and LRC: a frame has at least these.
constexpr int least_bytes = 3;
// 255: the 513 characters less ':', CR and LF, two digits to a byte. Without the LRC and with a
// CRC that makes 256 bytes of RTU.
constexpr int most_bytes = (max_ascii_frame - 3) / 2;

// The value of a hex digit in either case; -1 for anything else.
int digit_value(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::uint8_t modbus_lrc(const std::uint8_t* bytes, int length)
{
    unsigned sum = 0;
    for (int i = 0; i < length; ++i)
        sum += bytes[i];
    // Unsigned negation wraps, so the low byte is the two's complement: 01 and 03 sum to 4 and
    // give FC.
    return static_cast<std::uint8_t>(-sum);
}

int wrap_in_ascii(const std::uint8_t* rtu, int length, std::uint8_t* out)
{
    const int bytes = length - 2; // the CRC stays behind
    int at = 0;
    out[at++] = ':';
    const auto put = [&](std::uint8_t value) {
        out[at++] = static_cast<std::uint8_t>(hex_digits[value >> 4]);
        out[at++] = static_cast<std::uint8_t>(hex_digits[value & 0x0F]);
    };
    for (int i = 0; i < bytes; ++i)
        put(rtu[i]);
    put(modbus_lrc(rtu, bytes));
    out[at++] = '\r';
    out[at++] = '\n';
    return at;
}

ascii_decoded unwrap_from_ascii(const std::uint8_t* line, int length, std::uint8_t* rtu)
{
    constexpr ascii_decoded no_frame{ascii_check::malformed, 0};
    // ':', the digits, CR LF.
    const int digits = length - 3;
    if (length < 3 || line[0] != ':' || line[length - 2] != '\r' || line[length - 1] != '\n')
        return no_frame;
    // Checked before anything is written, so that the decoded bytes cannot outgrow `rtu`.
    if (digits % 2 != 0 || digits / 2 < least_bytes || digits / 2 > most_bytes)
        return no_frame;
    const int bytes = digits / 2;
    unsigned sum = 0;
    for (int i = 0; i < bytes; ++i) {
        const int high = digit_value(line[1 + 2 * i]);
        const int low = digit_value(line[2 + 2 * i]);
        // Earlier bytes are already in `rtu` by now: its contents count only when the result is
        // ascii_check::frame.
        if (high < 0 || low < 0)
            return no_frame;
        const auto value = static_cast<std::uint8_t>(high << 4 | low);
        sum += value;
        if (i < bytes - 1) // the LRC is no part of the RTU form
            rtu[i] = value;
    }
    // The LRC is in the sum: 01 + 03 + FC = 0x100, whose low byte is 0.
    if ((sum & 0xFF) != 0)
        return ascii_decoded{ascii_check::bad_lrc, 0};
    return ascii_decoded{ascii_check::frame, append_crc(rtu, bytes - 1)};
}
