#include "modbus/crc16.h"

#include <array>

namespace {

// Entry i is the CRC register after shifting the eight bits of i through the
// reversed polynomial; one lookup then replaces eight shifts per byte.
constexpr std::array<std::uint16_t, 256> make_crc_table()
{
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1;
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr auto crc_table = make_crc_table();

} // namespace

std::uint16_t modbus_crc16(const std::uint8_t* bytes, std::size_t length)
{
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i)
        crc = crc_table[(crc ^ bytes[i]) & 0xFFU] ^ (crc >> 8);
    return static_cast<std::uint16_t>(crc);
}

bool crc_matches(const std::uint8_t* bytes, int length)
{
    if (length < 4)
        return false;
    const std::uint16_t crc = modbus_crc16(bytes, static_cast<std::size_t>(length - 2));
    return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

int append_crc(std::uint8_t* bytes, int length)
{
    const std::uint16_t crc = modbus_crc16(bytes, static_cast<std::size_t>(length));
    bytes[length] = static_cast<std::uint8_t>(crc & 0xFF);
    bytes[length + 1] = static_cast<std::uint8_t>(crc >> 8);
    return length + crc_size;
}
