// Frames for the tests, built apart from the program's code: a CRC bit by
// bit, so that a wrong table entry in the program shows as a disagreement.
#pragma once

#include <cstdint>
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
