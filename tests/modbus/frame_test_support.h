// Frames for the tests of the units that cut and pair them: the bytes given,
// with the CRC of the Modbus standard appended (computed here, bit by bit,
// apart from the program's table).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

inline std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame)
{
    unsigned crc = 0xFFFF;
    for (std::uint8_t b : frame) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}
