// How long a Modbus RTU frame is, from its first bytes: the address, the
// PDU as its function's row gives it (function_table.h), and the CRC. Pure.
//
// A frame on the wire carries no length of its own; a listener that did not
// send the request must tell from the function (and, for some, a count in
// the frame) where the frame ends, and check the CRC there.
#pragma once

#include "modbus/rtu_frame.h"

#include <cstdint>

// The shortest frame (address, function, CRC) and the longest (256 bytes).
constexpr int min_frame_size = 4;
constexpr int max_frame_size = 256;

// The addresses a slave may have; 0 is the broadcast.
constexpr int lowest_slave_address = 1;
constexpr int highest_slave_address = 247;

// The length of the frame starting at `bytes` (`count` of them held) read
// as a request from the master, and read as a reply from a slave (an
// exception reply included). A frame longer than the longest is impossible.
frame_length request_length(const std::uint8_t* bytes, int count);
frame_length reply_length(const std::uint8_t* bytes, int count);

// The length that the frame at `bytes` (`count` of them held) announces as
// the reply to `request` (a whole frame of `request_length` bytes): an
// exception, or a reply in the request's own row, whatever its address. A
// length past the longest frame is given as announced; while need_more,
// the least it can be.
frame_length reply_length_to(const std::uint8_t* request, int request_length,
                             const std::uint8_t* bytes, int count);
