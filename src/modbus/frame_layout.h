// How long a Modbus RTU frame is, from its first bytes: the lengths the
// standard gives each function's request and reply. Pure.
//
// A frame on the wire carries no length of its own; a listener that did not
// send the request must tell from the function (and, for some, a count in
// the frame) where the frame ends, and check the CRC there.
#pragma once

#include <cstdint>

// What is known of a frame's length from the bytes seen so far.
enum class length_kind {
    known,      // `length` bytes, CRC included
    need_more,  // the count that fixes it has not come yet
    unknown,    // the function's frames have no length a listener can tell
    impossible, // no frame of this form starts with these bytes
};

struct frame_length {
    length_kind kind;
    int length;
};

// The shortest frame (address, function, CRC) and the longest (256 bytes).
constexpr int min_frame_size = 4;
constexpr int max_frame_size = 256;

// The highest address a slave may have; 0 is the broadcast.
constexpr int highest_slave_address = 247;

// The length of the frame starting at `bytes` (`count` of them held) read
// as a request from the master, and read as a reply from a slave (an
// exception reply included).
frame_length request_length(const std::uint8_t* bytes, int count);
frame_length reply_length(const std::uint8_t* bytes, int count);
