// The Modbus RTU frames the program sends: a request's PDU (function_table.h)
// with the slave's address before it and the CRC after it; among them the
// reads (function 3, Read Holding Registers, or function 4, Read Input
// Registers; for a map also function 1, Read Coils, and function 2, Read
// Discrete Inputs). And the names of the exception codes. Pure: no port, no
// clock.
#pragma once

#include "modbus/function_table.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t request_size = 8;
constexpr std::size_t reply_capacity = 256;

// What RTU puts around a PDU: the address before it, the CRC after it.
constexpr int rtu_overhead = 3;

// What each probe asks every address for, or a block of a map.
struct register_query {
    std::uint8_t function; // one of the four reads
    int start_register;    // only its low 16 bits go out
    int register_count;    // 1..125 registers, or for a read of bits 1..2000
};

// The request to `address` with `fields` in `request` (`room` bytes):
// address, the PDU, CRC low byte first. Returns its length; 0 when the
// function's row builds no request from fields, or it does not fit.
int build_rtu_request(int address, const request_fields& fields, std::uint8_t* request, int room);

// The 8-byte request: address, function, start register (low 16 bits, high
// byte first), count (high byte first), CRC low byte first.
void build_read_request(int address, const register_query& query,
                        std::uint8_t request[request_size]);

// The name of a Modbus exception code, as devices' manuals give it.
const char* exception_name(int code);

// Exceptions 10 and 11 come from a gateway in front of the bus, which says
// that no device answered it: they never count as a device.
bool gateway_exception(int code);
