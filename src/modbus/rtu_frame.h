// The Modbus RTU frames of a register read (function 3, Read Holding
// Registers, or function 4, Read Input Registers), and the names of the
// exception codes. Pure: no port, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t request_size = 8;
constexpr std::size_t reply_capacity = 256;
constexpr int max_register_count = 125;

constexpr std::uint8_t read_holding_registers = 0x03;
constexpr std::uint8_t read_input_registers = 0x04;
constexpr std::uint8_t exception_flag = 0x80;

// What each probe asks every address for.
struct register_query {
    std::uint8_t function; // read_holding_registers or read_input_registers
    int start_register;    // only its low 16 bits go out
    int register_count;    // 1..125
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
