// One request and its reply over a port, with either framing: RTU (a serial
// line, a transparent converter) or Modbus TCP's MBAP header. Whatever the
// framing, the reply is judged by the collector (modbus/reply_collector.h).
//
// An exchange runs in steps, so that one loop can drive several ports:
//   start_exchange()       sends the request; the exchange may end there
//   exchange_deadline()    when the wait for more bytes ends
//   take_arrived_bytes()   reads what came and judges it
//   end_at_deadline()      the deadline passed
// and `over` says when it has ended, `result` how. run_exchange() is the
// wait of one port: the one place that waits for a reply.
#pragma once

#include "common/clock.h"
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
    // in RTU form whatever the framing, on the port's interface; null when
    // none is written.
    capture_file* capture;
    int capture_interface;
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
    int received;
    mbap_scan refused; // the last frame refused at the MBAP level
};

// Sends `length` bytes of request (its CRC included, at most 8) whose reply
// the collector can frame. Once a stop has been asked for, nothing is sent:
// the exchange ends as a write cut short before its first byte.
void start_exchange(exchange& x, port& p, const std::uint8_t* request, int length, int timeout_ms);

// The wait for a reply ends at the timeout, unless a reply has begun by
// then: it is given the time its announced length needs on the wire. A
// whole reply held back (it may yet be the adapter's echo) waits only a
// short grace for a byte behind it.
deadline exchange_deadline(const exchange& x, const port& p);

// Reads what arrived (the port was readable) and judges it.
void take_arrived_bytes(exchange& x, port& p);

// The deadline `at` passed with nothing more come.
void end_at_deadline(exchange& x, port& p, const deadline& at);

// Drives the exchange to its end. With `silence_follows`, a wait that would
// end at the deadline goes on through the silence that must follow it
// (bytes that come then belong to no reply): a silent address then costs
// one wake-up, not two. A wait of 10 ms or more does not: the silence is
// then slept apart (pause_after_exchange()), which absorbs how late a long
// wait wakes.
void run_exchange(exchange& x, port& p, bool silence_follows);

// start_exchange() and run_exchange(). A Modbus TCP stream that can no
// longer be framed has lost every frame behind it, the reply among them:
// the connection is made again, once per port, and the request asked again.
const exchange_result& ask(exchange& x, port& p, const std::uint8_t* request, int length,
                           int timeout_ms, bool silence_follows);

// The line must be silent for 3.5 characters after an exchange before the
// next request (Modbus TCP has no shared line to keep silent).
deadline quiet_after(const exchange& x, const port& p);

// Sleeps until quiet_after(); returns at once once a stop was asked for:
// no request follows a stop.
void pause_after_exchange(const exchange& x, const port& p);
