// Telling the frames heard on a line apart: each request of the master, and
// the reply that follows it from the slave it addressed. Pure.
//
// A frame is a reply only when it follows a request to the same address and
// answers it in form: the function (or the function plus 0x80 and an
// exception code), and for a read the byte count the request's quantity
// calls for. Anything else is a request when its length is a request's, and
// otherwise a frame heard without its request (the window opened after it).
// Requests that get no reply are counted for each address, as an address
// the master asks and nobody answers is a device missing from the bus.
#pragma once

#include "modbus/frame_layout.h"

#include <cstdint>

enum class heard_kind {
    request,
    reply,           // to `request`
    exception_reply, // to `request`
    unpaired,        // a frame that is neither
};

struct heard_frame {
    heard_kind kind;
    int address;
    int function; // of the request, for a reply or an exception
    int exception_code;
    const std::uint8_t* request; // the request answered, valid until the next frame
    int request_length;
};

// What a listening window heard, frame by frame.
struct traffic_tally {
    int frames;
    int exchanges; // requests answered, exceptions included
    int unanswered;
    // For every address: how many of the requests to it were seen through
    // to their end, and whether any was answered.
    int asked[highest_slave_address + 1];
    bool answered[highest_slave_address + 1];
};

struct frame_pairing {
    std::uint8_t request[max_frame_size]; // the last request, while unanswered
    int request_length;                   // 0 when none waits
    std::int64_t request_at_us;
    std::int64_t reply_wait_us; // how long a slave may take to begin its reply
    traffic_tally tally;
};

// Starts a window with nothing heard; a request whose reply has not begun
// `reply_wait_us` after it is unanswered.
void begin_pairing(frame_pairing& p, std::int64_t reply_wait_us);

// Judges the frame (`length` bytes, its CRC correct) that began at `at_us`.
heard_frame pair_frame(frame_pairing& p, const std::uint8_t* frame, int length, std::int64_t at_us);

// The window ended at `end_us`: a request still waiting is unanswered when
// its slave had the time to answer, and otherwise not counted.
void end_pairing(frame_pairing& p, std::int64_t end_us);

// The register values of a read's reply (functions 3 and 4): how many, and
// each one; the request's start register numbers the first.
int reply_register_count(const std::uint8_t* reply, int length);
std::uint16_t reply_register(const std::uint8_t* reply, int index);
int request_start_register(const std::uint8_t* request);
