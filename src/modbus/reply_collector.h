// Picking the probed slave's reply out of what the line delivers. Pure: the
// link reads the port and keeps the clock, this unit only looks at bytes.
//
// A real line brings more than the reply: the echo of the request from a
// 2-wire adapter, a stray byte from a transceiver turning round, the late
// reply of the slave asked before. The collector holds what has arrived,
// lets go of bytes that can never begin this exchange's reply, and says when
// an exact reply from the probed slave is in. An exact reply is address,
// function (or function | 0x80 and an exception code), the length its
// function's row gives (for a read, a byte count and that many data bytes)
// and a correct CRC, ending with the last byte received: nothing else is
// ever taken, so no slave can be made up of the extra bytes.
//
// The bytes are in RTU form (address, PDU, CRC) whatever the framing on the
// line: a framing of its own hands its frames over in that form, as Modbus
// TCP's are (mbap.h), so one collector serves every framing.
#pragma once

#include "modbus/exchange_result.h"

#include <cstdint>

enum class reply_state {
    waiting,     // no whole reply yet: read on until the deadline
    held_back,   // a whole reply that may yet turn out to be something else
                 // (the adapter's echo, or bytes inside a longer frame):
                 // read on for a short grace, and take it if nothing follows
    complete,    // a whole, exact reply: take it now
    overflowing, // a receive buffer's worth came, none of it a reply
};

// Why the bytes that came were not a reply, for whoever shows the exchange.
enum class refusal_kind {
    none,
    wrong_address,   // first: the address byte seen
    wrong_function,  // first: the function byte seen
    crc_mismatch,    // first: CRC carried, second: CRC computed
    length_mismatch, // first: length announced, second: bytes that came
};

struct refusal {
    refusal_kind kind;
    int first;
    int second;
};

struct reply_collector {
    std::uint8_t request[request_size];
    int request_length;
    std::uint8_t held[reply_capacity];
    std::int64_t arrived_us[reply_capacity]; // when each held byte came
    int held_count;
    int received; // every byte taken in, the ones let go included
    reply_state state;
    // The earliest held byte that may begin the reply, -1 when none, and
    // the length its frame announces (the least it can be while unknown).
    int frame_start;
    int frame_length;
    // The whole reply once there is one (held back or complete).
    int reply_start;
    int reply_length;
    bool echo_skipped;  // the request's echo came and was let go
    int strays_skipped; // other bytes let go
    refusal last_refusal;
    // The last frame from another address with the probed function's
    // layout (a slow slave's late reply), counted in bytes received: where
    // it began and, as far as it has told, where it ends. Nothing begins
    // inside it, so no refusal there says why this exchange failed.
    int other_frame_from;
    int other_frame_end;
    // The byte received just before the first one held, -1 when none: a
    // frame from another address may have begun with it.
    int byte_before_held;
    // Every byte taken in, the ones let go included, with when it came, for
    // whoever shows the line as it was (a capture file). A wait takes less
    // than twice a receive buffer's worth (see bytes_wanted), so all of it
    // fits.
    std::uint8_t received_bytes[2 * reply_capacity];
    std::int64_t received_us[2 * reply_capacity];
};

// A stretch of received_bytes that a capture shows as one frame.
struct received_part {
    int from;
    int length;
};

// The most parts received_parts() gives.
constexpr int max_received_parts = 4;

// Starts collecting the reply to `request` (`length` bytes, at most 8): its
// address and function say whose reply and of which layout, as the
// function's row gives it (function_table.h): a byte count for the reads
// and Report Server ID, a list of objects for Read Device Identification;
// an exception reply is 5 bytes. A reply whose length its bytes cannot tell
// is never taken.
void begin_collecting(reply_collector& collector, const std::uint8_t* request, int length);

// How many bytes the next read may take; 0 when the wait is over. Up to a
// receive buffer's worth in all (256 bytes), and past that only the rest of
// a frame that began within them.
int bytes_wanted(const reply_collector& collector);

// Takes in `count` bytes (at most bytes_wanted) that arrived at `now_us`.
reply_state take_bytes(reply_collector& collector, const std::uint8_t* bytes, int count,
                       std::int64_t now_us);

// Takes in a whole frame whose bounds its framing gave (Modbus ASCII), in
// RTU form, that arrived at `now_us`. A reply then begins only where a frame
// does and is never part of a longer one: what the frame holds that is not
// the reply is let go at once, and a reply is taken at once unless it is the
// request's echo.
reply_state take_frame(reply_collector& collector, const std::uint8_t* frame, int length,
                       std::int64_t now_us);

// When the earliest byte that may begin the reply arrived; only meaningful
// while frame_start is not -1.
std::int64_t frame_begun_us(const reply_collector& collector);

// Whether the earliest byte that may begin the reply lies inside a frame
// from another address: it is then most likely that frame's data, and what
// was refused is that frame.
bool frame_start_inside_other_frame(const reply_collector& collector);

// Once the wait is over: what was received, cut where a reader of the line
// sees one frame end and the next begin: the adapter's echo of the request,
// the bytes before the reply, the reply, the bytes after it. Without a reply,
// whatever followed the echo is one part. Empty parts are left out; returns
// how many there are, in the order they came.
int received_parts(const reply_collector& collector, received_part parts[max_received_parts]);

// Once the wait is over: `answered` or `exception_reply` for a whole reply
// (held back or complete), otherwise `invalid_reply` counting every byte
// received, or `silent`. The values are those the function's row says its
// reply carries (function_table.h: a read's registers or bits); any other
// reply is left in held, from reply_start, for its own decoder.
void finish_collecting(const reply_collector& collector, exchange_result& result);

// Whether the whole reply held is a read's data with the byte count its
// request asks for: 2 bytes a register, or one a started 8 bits. A probe
// takes what a slave sends; a map takes a block as present only when it
// came whole.
bool reply_fits_request(const reply_collector& collector);
