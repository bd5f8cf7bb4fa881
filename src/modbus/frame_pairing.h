// Telling the frames heard on a line apart: each request of the master, and
// the reply that follows it from the slave it addressed. Pure: the caller
// gives each frame's times.
//
// A frame is a reply only when it follows a request to the same address,
// begins within the reply window after the request ended, and answers it in
// form: the function (or the function plus 0x80 and an exception code), the
// exact length the request calls for (for a read, the byte count of its
// quantity) and the fields a reply repeats, as the function's row gives
// them (function_table.h). A frame of the same form that comes later is no
// reply: the slave would have been too late for its master. Frames whose
// length the listener cannot tell (user functions, functions without a row)
// are never taken as the proof that a slave answered: a request of such a
// function that the slave asked sent a frame to in time counts neither as
// answered nor as unanswered.
//
// A frame equal to the request, within the window and of the reply's form,
// is either a slave's echo-style reply (functions 5, 6 and 8 answer with the
// request itself) or the master asking again sooner than the window: the
// pause that follows tells them apart. A master that repeats keeps its
// pace, so the next frame comes after about the same pause; a slave answers
// at once, and its master's next request comes after a pause more than
// twice as long. The copy is held until the next frame shows which; a copy
// the window ends on is not told, and an address's first echo in a window
// is only noted (one hiccup of a master's pace makes one), so that echoes
// prove a slave from the second on.
//
// Requests that get no reply are counted for each address, as an address
// the master asks and nobody answers is a device missing from the bus.
#pragma once

#include "modbus/exchange_result.h"
#include "modbus/frame_layout.h"

#include <cstdint>

enum class heard_kind {
    request,
    reply,           // to the request before it
    exception_reply, // to the request before it
    copy,            // equal to the request, within the window: held
    unpaired,        // a frame that is none of these
};

// A request answered: the request and its reply, both valid until the next
// call.
struct heard_exchange {
    int address;
    int function;
    bool exception;
    int exception_code;
    const std::uint8_t* request;
    int request_length;
    const std::uint8_t* reply;
    int reply_length;
};

// What one frame settled.
struct pairing_step {
    heard_kind frame;        // what the frame just given is
    bool answered;           // an exchange was settled: `exchange` holds it
    heard_exchange exchange; // the frame's own, or a copy held before it
};

// How many of the last unanswered requests are kept (by their address and
// CRC), to tell a request asked again from another one.
constexpr int kept_requests = 64;

// What a listening window heard, frame by frame.
struct traffic_tally {
    int frames;
    int exchanges; // requests answered, exceptions included
    int unanswered;
    // For every address: how many of the requests to it were seen through
    // to their end unanswered or answered, whether any was answered, and
    // whether an unanswered one was heard again (random bytes that happen
    // to pass for a request never make the same request twice).
    int asked[highest_slave_address + 1];
    bool answered[highest_slave_address + 1];
    bool asked_again[highest_slave_address + 1];
    std::uint8_t echoes[highest_slave_address + 1];   // a first echo noted
    std::uint32_t unanswered_requests[kept_requests]; // a ring, the latest at `next_kept`
    int next_kept;
};

// The longest frame that is its own reply (a mask write of function 22).
constexpr int longest_echo = 10;

struct frame_pairing {
    std::uint8_t request[max_frame_size]; // the last request, while unanswered
    int request_length;                   // 0 when none waits
    std::int64_t request_end_us;
    // A copy of the request heard within the window, held: when it began
    // after the request ended, and when it ended.
    bool copy_held;
    std::int64_t copy_after_us;
    std::int64_t copy_end_us;
    std::uint8_t settled[longest_echo]; // the request of a copy taken as its reply
    std::int64_t reply_wait_us;         // how long a slave may take to begin its reply
    traffic_tally tally;
};

// Starts a window with nothing heard; a reply must begin within
// `reply_wait_us` after its request ended.
void begin_pairing(frame_pairing& p, std::int64_t reply_wait_us);

// Judges the frame (`length` bytes, its CRC correct) that began at
// `began_us` and ended at `ended_us`.
pairing_step pair_frame(frame_pairing& p, const std::uint8_t* frame, int length,
                        std::int64_t began_us, std::int64_t ended_us);

// The window ended at `end_us`: a request still waiting is unanswered when
// its slave had the time to answer, and otherwise (or when a copy of it is
// held) not counted.
void end_pairing(frame_pairing& p, std::int64_t end_us);

// What a request's first fields number, by function (request_field): the
// coils, inputs or registers from `start`, `quantity` of them (a single
// write: one), or a diagnostic's sub-function; nothing for the other
// functions.
request_span span_of_request(const std::uint8_t* request, int length);

// The values the reply carries, numbered from the request's start, as its
// function's row gives them (take_reply_values() in function_table.h): the
// registers of a read of registers, the bits of a read of bits, the
// register or coil a single write set (a coil as 1 or 0). None for an
// exception or any other reply.
void take_heard_values(const heard_exchange& exchange, exchange_result& result);

// What tells one kind of exchange from another: the slave, the function,
// the span its request names, and the exception it answered, if any. A
// poll asked again and again is one kind; the values it reads are not part
// of it.
struct exchange_kind {
    std::uint8_t address;
    std::uint8_t function;
    bool exception;
    std::uint8_t exception_code; // of an exception
    request_span span;
};

exchange_kind kind_of(const heard_exchange& exchange);
bool same_kind(const exchange_kind& a, const exchange_kind& b);
