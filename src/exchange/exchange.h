// One request and its reply over a port, in the framing the port's line is
// set to: RTU (a serial line, a transparent converter), Modbus ASCII (a
// serial line), or Modbus TCP's MBAP header. Whatever the framing, the reply
// is judged by the collector (modbus/reply_collector.h) in RTU form.
// Two calls face the floors above: ask(), the one place that waits for a
// reply, and pause_after_exchange(), the silence after it.
#pragma once

#include "common/clock.h"
#include "modbus/ascii_splitter.h"
#include "modbus/exchange_result.h"
#include "modbus/mbap.h"
#include "modbus/reply_collector.h"
#include "port/port.h"
#include "report/capture.h"

#include <cstdint>

// One per port, used for each exchange in turn: the transaction number and
// the end of the last exchange carry over from one to the next.
struct exchange {
    reply_collector collector; // the reply stays here for its decoder
    exchange_result result;
    bool over;
    bool tracing;     // every frame on standard error (report/trace.h)
    bool unframeable; // an MBAP stream that can no longer be framed
    // The trace's lines name the port (ports swept at once); null for none.
    const char* trace_port;
    // Every frame sent and received goes to this file (report/capture.h),
    // on the port's interface for its framing: RTU frames (those of Modbus
    // TCP in RTU form), or ASCII ones as they went; null when none is
    // written.
    capture_file* capture;
    int capture_port; // the port's place in the run
    // Modbus ASCII: the characters as they came, cut into frames.
    ascii_splitter ascii;
    // The reply wait counts from the end of transmission; the request must
    // have left the port by `sent_by`.
    deadline timeout;
    deadline sent_by;
    std::int64_t transmitted_us;
    std::int64_t grace_end_us; // of a whole reply held back
    // When the exchange ended: the deadline of a wait that ran out,
    // otherwise the moment it stopped. The silence after it counts from
    // here.
    std::int64_t ended_us;
    // Modbus TCP: the request's transaction, and the stream as it came.
    std::uint16_t transaction;
    std::uint8_t stream[2 * reply_capacity];
    int held;
    int received;      // and of Modbus ASCII, every character
    mbap_scan refused; // the last frame refused at the MBAP level
};

// Sends `length` bytes of request in RTU form (its CRC included, at most 8)
// whose reply the collector can frame, in the port's framing, and waits for
// its reply: until the timeout, or past it for a reply that has begun by
// then, which is given the time its announced length needs on the wire (in
// Modbus ASCII, whose frames say no length before their end, the longest
// frame's time, or a gap of a second between two characters). With `silence_follows`, a wait that
// would end at the deadline goes on through the silence that must follow it
// (bytes that come then belong to no reply): a silent address then costs
// one wake-up, not two.
//
// A gateway that closed or reset the connection, or whose Modbus TCP stream
// can no longer be framed (every frame behind it is lost, the reply among
// them), is connected to again, once per port, and asked again; after that
// the answer is connection_lost. Once a stop has been asked for, nothing is
// sent: the exchange ends as a write cut short before its first byte.
const exchange_result& ask(exchange& x, port& p, const std::uint8_t* request, int length,
                           int timeout_ms, bool silence_follows);

// The line must be silent for 3.5 characters after an exchange before the
// next request (Modbus TCP has no shared line to keep silent); this sleeps
// until then, and returns at once once a stop was asked for: no request
// follows a stop. With `owed_ms`, the line is left alone for that long at
// least, and whatever a slave that answers late sends meanwhile (replies
// it still owes) is let go unread; that wait, on the port, ends at once on
// a stop in a port's own thread too.
void pause_after_exchange(const exchange& x, port& p, int owed_ms = 0);
