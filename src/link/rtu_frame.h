// The Modbus RTU frames of a register read (function 3, Read Holding
// Registers, or function 4, Read Input Registers): the request, and what an
// exchange ends in. Pure: no port, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t request_size = 8;
constexpr std::size_t reply_capacity = 256;
constexpr int max_register_count = 125;

constexpr std::uint8_t read_holding_registers = 0x03;
constexpr std::uint8_t read_input_registers = 0x04;
constexpr std::uint8_t exception_flag = 0x80;

enum class probe_outcome {
    answered,        // a reply was accepted; values hold its registers
    exception_reply, // the slave answered with an exception code
    invalid_reply,   // bytes came, and they were not an acceptable reply
    silent,          // nothing came before the wait stopped
    write_failed,    // the request did not go out whole
    read_failed,     // the wait or a read failed; nothing was tested
    connection_lost, // a gateway's connection broke (closed or reset)
};

struct probe_result {
    probe_outcome outcome;
    int bytes_received;
    int value_count;
    std::uint16_t values[max_register_count];
    int exception_code; // of an exception_reply
    int error_number;   // errno of a failed write; 0 after a short write
    int bytes_written;  // what a write_failed did put out (0..7, or -1)
};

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
