// Frames for the tests, built apart from the program's code: a CRC bit by
// bit, so that a wrong table entry in the program shows as a disagreement,
// and Modbus ASCII frames written out from the standard's definition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using frame_bytes = std::vector<std::uint8_t>;

inline unsigned bitwise_crc16(const frame_bytes& data)
{
    unsigned crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// `frame` followed by its CRC, low byte first.
inline frame_bytes with_crc(frame_bytes frame)
{
    const unsigned crc = bitwise_crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Modbus ASCII as the standard writes it (MODBUS over Serial Line, 2.5.2):
// the LRC is the two's complement of the 8-bit sum of the bytes.
inline std::uint8_t sum_check_lrc(const frame_bytes& bytes)
{
    unsigned sum = 0;
    for (std::uint8_t byte : bytes)
        sum = (sum + byte) & 0xFF;
    return static_cast<std::uint8_t>((0x100 - sum) & 0xFF);
}

// ':', then `bytes` (address and PDU, no CRC) and their LRC, each as two
// upper-case hex digits, then CR LF.
inline std::string ascii_frame_of(const frame_bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = ":";
    const auto put = [&](std::uint8_t value) {
        text += digits[value >> 4];
        text += digits[value & 0x0F];
    };
    for (std::uint8_t byte : bytes)
        put(byte);
    put(sum_check_lrc(bytes));
    text += "\r\n";
    return text;
}
