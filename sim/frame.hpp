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

constexpr std::uint8_t read_coils = 0x01;
constexpr std::uint8_t read_discrete_inputs = 0x02;
constexpr std::uint8_t read_holding_registers = 0x03;
constexpr std::uint8_t read_input_registers = 0x04;
constexpr std::uint8_t report_server_id = 0x11;
constexpr std::uint8_t encapsulated_interface = 0x2B;
constexpr std::uint8_t mei_device_identification = 0x0E;
constexpr std::uint8_t exception_flag = 0x80;

// The longest request a slave here answers: a read of registers or bits.
constexpr std::size_t max_request_size = 8;

struct Request {
    std::uint8_t address = 0;
    std::uint8_t function = read_holding_registers;
    std::uint16_t start = 0;    // functions 1 to 4
    std::uint16_t count = 0;    // functions 1 to 4: registers or bits
    std::uint8_t read_code = 0; // function 0x2B
    std::uint8_t object_id = 0; // function 0x2B
};

// The size of a request with this function, its CRC included: 8 for
// functions 1 to 4, 7 for 0x2B, 4 for 0x11; 0 for any other function.
std::size_t request_size(std::uint8_t function);

// Recognises a request of one of the functions above with a correct CRC in
// exactly the bytes given; one of function 0x2B only with MEI type 0x0E,
// Read Device Identification, the one layout known here.
std::optional<Request> parse_request(std::span<const std::uint8_t> bytes);

// The same for the PDU alone (the function and its data, as a Modbus TCP
// frame carries it) of a request to address.
std::optional<Request> parse_pdu(std::uint8_t address, std::span<const std::uint8_t> pdu);

// Functions 1 to 4, the reads of a table.
bool is_read(std::uint8_t function);

// Functions 1 and 2: coils and discrete inputs, read as bits.
bool reads_bits(std::uint8_t function);

// Whether some run of bytes that ends past the first `after` bytes is a
// reply to one of those requests (or their exception reply) with a good
// CRC, whatever its address.
bool holds_reply(std::span<const std::uint8_t> bytes, std::size_t after);

// Whether some run of bytes that ends past the first `after` bytes could be
// taken for a frame with a good CRC by a listener that hears both
// directions of a bus: a reply as holds_reply finds one, an exception reply
// to any function, a request of function 0x11 or 0x2B, or one of the 8-byte
// layout of a register read with any function from 1 to 127.
bool holds_frame(std::span<const std::uint8_t> bytes, std::size_t after);

// "01 03 00 00 00 01 84 0A"
std::string hex_line(std::span<const std::uint8_t> bytes);

} // namespace sim
