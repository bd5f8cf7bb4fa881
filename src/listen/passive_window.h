// Listening to a line at one setting for a window of time, without sending a
// byte: the stream cut into frames (modbus/frame_splitter.h), requests paired
// with their replies (modbus/frame_pairing.h), and each slave heard
// answering handed to the caller the first time it is heard.
//
// The window is a fixed span on the monotonic clock, never stretched for a
// frame in progress; the bytes of a window of any length go through the same
// fixed buffers.
#pragma once

#include "common/line_setting.h"
#include "modbus/exchange_result.h"
#include "modbus/frame_pairing.h"
#include "modbus/frame_splitter.h"
#include "port/port.h"
#include "report/capture.h"

#include <cstdint>

// A slave heard answering: the request's function and start register, and
// the answer in the form a scan's exchange gives it (values for a register
// read, none for other functions, or the exception code).
struct heard_slave {
    int address;
    int function;
    int start_register;
    exchange_result result;
};

// Called for each slave the first time the window hears it answer.
struct heard_handler {
    void (*slave_heard)(void* context, const heard_slave& slave);
    void* context;
};

enum class window_end {
    over,        // the window ran its time
    interrupted, // a stop was asked for
    port_failed, // the port could no longer be read (unplugged)
};

// What a window holds: the splitter, the pairing and the counts.
struct passive_window {
    bool tracing;           // each piece heard on standard error (report/trace.h)
    const char* trace_port; // the trace's lines name the port; null for none
    capture_file* capture;  // each piece heard to the capture file; null for none
    int capture_interface;  // the port's, in the capture file
    frame_splitter splitter;
    frame_pairing pairing;
    int crc_failures;
    int stray_bytes;
    bool heard[highest_slave_address + 1];
    heard_slave slave; // the one handed over last
    std::int64_t listened_us;
};

// Listens to `p`, whose line is set to `line`, for `window_ms`. A request is
// unanswered once `reply_wait_ms` pass without its reply.
window_end listen_window(passive_window& w, port& p, const line_setting& line, int window_ms,
                         int reply_wait_ms, const heard_handler& on_heard);
