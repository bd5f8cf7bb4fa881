// Modbus RTU framing as seen by the simulated slaves: CRC, request
// recognition and the textual form used by the request log.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF).
// Kept local to the simulator on purpose: a fault in the scanner's own CRC
// must not be able to hide behind a shared implementation.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data);

// Appends the CRC, low byte first as it travels on the wire.
void append_crc(Bytes& frame);

// True when the last two bytes of frame are the CRC of the bytes before them.
bool crc_matches(std::span<const std::uint8_t> frame);

constexpr std::size_t request_size = 8;

constexpr std::uint8_t read_holding_registers = 0x03;
constexpr std::uint8_t read_input_registers = 0x04;

struct ReadRequest {
    std::uint8_t address = 0;
    std::uint8_t function = read_holding_registers;
    std::uint16_t start = 0;
    std::uint16_t count = 0;
};

// Recognises a read request for holding registers (function 3) or input
// registers (function 4), which share one layout, with a correct CRC in
// exactly request_size bytes.
std::optional<ReadRequest> parse_read_request(std::span<const std::uint8_t> bytes);

// Whether some run of bytes that ends past the first `after` bytes is a
// reply to a read (function 3 or 4 with its byte count, or their exception
// reply) with a good CRC, whatever its address.
bool holds_read_reply(std::span<const std::uint8_t> bytes, std::size_t after);

// "01 03 00 00 00 01 84 0A"
std::string hex_line(std::span<const std::uint8_t> bytes);

}  // namespace sim
