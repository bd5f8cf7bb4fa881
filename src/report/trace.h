// The frames on the port, both ways, for the engineer who must see why an
// address failed: one line per request and per read on standard error, with
// the time since the port was opened, and after each exchange why what came
// was not taken.
//
//   [  12.345] >> 01 03 00 00 00 01 84 0A
//   [  14.001] << 01 03 02 00 05 78 47
#pragma once

#include "modbus/exchange_result.h"
#include "modbus/mbap.h"
#include "modbus/reply_collector.h"

#include <cstdint>

// Where a line comes from: its time counts from `opened_us`, when the port
// was opened (monotonic clock); with several ports traced at once, each
// line names its port after the time (`port` not null, escaped):
// "[  12.345] /dev/ttyUSB1 >> 01 03 ...".
struct trace_origin {
    std::int64_t opened_us;
    const char* port;
};

// `direction` is ">>" for what was sent and "<<" for what was read.
void trace_bytes(const trace_origin& from, const char* direction, const std::uint8_t* bytes,
                 int count);

// The same for the characters of Modbus ASCII, shown as text, every
// character outside printable ASCII escaped: ">> :010300000001FB\x0D\x0A".
void trace_characters(const trace_origin& from, const char* direction, const std::uint8_t* bytes,
                      int count);

// Characters of Modbus ASCII that form no frame: "-- N character(s) in no
// frame", or for a frame whose LRC does not add up "-- LRC mismatch in N
// character(s)".
void trace_no_ascii_frame(const trace_origin& from, int count, bool lrc_failure);

// Listening (--passive): "-- N byte(s) in no frame" after bytes heard that
// form no frame.
void trace_no_frame(const trace_origin& from, int count);

// After an exchange over Modbus TCP: why the last frame refused at the MBAP
// level (`refused`, from scan_mbap) was not this request's reply; nothing
// when none was.
void trace_mbap_refusal(const trace_origin& from, const mbap_scan& refused);

// After an exchange: what was passed over (the echo, bytes in no frame) and, for a
// reply not taken, why; for silence, that nothing came.
void trace_verdict(const trace_origin& from, const reply_collector& c,
                   const exchange_result& result);
