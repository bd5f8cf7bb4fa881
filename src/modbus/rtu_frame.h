// The Modbus RTU frames of a read (function 3, Read Holding Registers, or
// function 4, Read Input Registers; for a map also function 1, Read Coils,
// and function 2, Read Discrete Inputs), and the names of the exception
// codes. Pure: no port, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t request_size = 8;
constexpr std::size_t reply_capacity = 256;
constexpr int max_register_count = 125;

constexpr std::uint8_t read_coils = 0x01;
constexpr std::uint8_t read_discrete_inputs = 0x02;
constexpr std::uint8_t read_holding_registers = 0x03;
constexpr std::uint8_t read_input_registers = 0x04;
constexpr std::uint8_t exception_flag = 0x80;

// What each probe asks every address for, or a block of a map.
struct register_query {
    std::uint8_t function; // one of the four reads above
    int start_register;    // only its low 16 bits go out
    int register_count;    // 1..125 registers, or for a read of bits 1..2000
};

// The 8-byte request: address, function, start register (low 16 bits, high
// byte first), count (high byte first), CRC low byte first.
void build_read_request(int address, const register_query& query,
                        std::uint8_t request[request_size]);

// The name of a Modbus exception code, as devices' manuals give it.
const char* exception_name(int code);

// Exceptions 10 and 11 come from a gateway in front of the bus, which says
// that no device answered it: they never count as a device.
bool gateway_exception(int code);
