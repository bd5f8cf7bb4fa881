// Listening to a line at one setting for a window of time, without sending a
// byte: the stream cut into frames (modbus/frame_splitter.h, or in Modbus
// ASCII modbus/ascii_splitter.h, whose frames are paired in RTU form),
// requests paired
// with their replies (modbus/frame_pairing.h), and each kind of exchange a
// slave answered (listen/heard_kinds.h) handed to the caller the first time
// it is heard, and each later answer of it as its latest.
//
// The window is a fixed span on the monotonic clock, never stretched for a
// frame in progress; the bytes of a window of any length go through the same
// fixed buffers.
#pragma once

#include "common/line_setting.h"
#include "listen/heard_kinds.h"
#include "modbus/ascii_splitter.h"
#include "modbus/frame_pairing.h"
#include "modbus/frame_splitter.h"
#include "port/port.h"
#include "report/capture.h"

#include <cstdint>

// What the window tells its caller as it goes.
struct heard_handler {
    // Each kind of exchange the first time it is heard, with its answer;
    // `first_of_slave` for the first kind of a slave. Returns the caller's
    // number for the kind, which comes with its later answers.
    int (*kind_heard)(void* context, const exchange_kind& kind, const exchange_result& answer,
                      bool first_of_slave);
    // A later answer of a kind heard before: the latest.
    void (*heard_again)(void* context, int tag, const exchange_result& answer);
    // The time left in the window, each time its whole seconds change; null
    // for none.
    void (*time_left)(void* context, std::int64_t left_us);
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
    int capture_port;       // the port's place in the run
    frame_splitter splitter;
    // Modbus ASCII: the frames of a setting in ASCII; at a setting in RTU,
    // only counted, to tell that the line speaks ASCII.
    ascii_splitter ascii;
    int ascii_frames_heard; // at a setting in RTU
    frame_pairing pairing;
    int crc_failures; // and in ASCII, frames whose LRC does not add up
    int bytes_in_no_frame;
    heard_kinds kinds;
    std::int64_t elapsed_us;
};

// Listens to `p`, whose line is set to `line`, for `window_ms`. A request is
// unanswered once `reply_wait_ms` pass without its reply.
window_end listen_window(passive_window& w, port& p, const line_setting& line, int window_ms,
                         int reply_wait_ms, const heard_handler& on_heard);
