// What an exchange of a request and its reply ended in, whatever the
// request and the framing: the reply collector fills the reply's part, the
// exchange the rest. Pure data.
#pragma once

#include "modbus/rtu_frame.h"

#include <cstdint>

enum class exchange_outcome {
    answered,        // a reply was accepted; values hold its registers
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
    int value_count;
    std::uint16_t values[max_register_count];
    int exception_code; // of an exception_reply
    int error_number;   // errno of a failed write; 0 after a short write
    int bytes_written;  // what a write_failed did put out (0..7, or -1)
};
