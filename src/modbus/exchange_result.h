// What an exchange of a request and its reply ended in, whatever the
// request and the framing: the reply collector fills the reply's part, the
// exchange the rest. Pure data.
#pragma once

#include "modbus/rtu_frame.h"

#include <cstdint>

enum class exchange_outcome {
    answered,        // a reply was accepted; values hold what it read
    exception_reply, // the slave answered with an exception code
    invalid_reply,   // bytes came, and they were not an acceptable reply
    silent,          // nothing came before the wait stopped
    write_failed,    // the request did not go out whole
    read_failed,     // the wait or a read failed; nothing was tested
    connection_lost, // a gateway's connection broke (closed or reset)
};

struct exchange_result {
    exchange_outcome outcome;
    int bytes_received;
    // The registers read; for a read of bits (functions 1 and 2) the bits,
    // value_count of them, 16 to a value, bit i in bit i % 16 of value i / 16
    // (result_bit() reads one).
    int value_count;
    std::uint16_t values[max_register_count];
    int exception_code; // of an exception_reply
    int error_number;   // errno of a failed write; 0 after a short write
    int bytes_written;  // what a write_failed did put out (0..7, or -1)
};

// Bit `index` of a read of bits.
inline bool result_bit(const exchange_result& result, int index)
{
    return (result.values[index / 16] >> (index % 16) & 1) != 0;
}
