// The CRC-16 of Modbus RTU (reflected polynomial 0xA001, initial value
// 0xFFFF, no final complement). It goes on the wire low byte first.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes the CRC takes on the wire.
constexpr int crc_size = 2;

std::uint16_t modbus_crc16(const std::uint8_t* bytes, std::size_t length);

// Whether the `length` bytes (the CRC's two among them) end with the CRC of
// the bytes before it; false for fewer than a frame's 4.
bool crc_matches(const std::uint8_t* bytes, int length);

// Puts the CRC of the `length` bytes after them, low byte first, as RTU
// sends it; returns the length with it.
int append_crc(std::uint8_t* bytes, int length);
