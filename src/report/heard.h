// What listening without transmitting says: the banners, the time left in a
// window, each kind of exchange a slave was heard answering another master
// (standard output, flushed at once), each address asked that never
// answered, and what a setting's window heard.
#pragma once

#include "common/line_setting.h"
#include "modbus/frame_pairing.h"
#include "report/found.h"
#include "report/output.h"

#include <cstdint>

// What one setting's window heard.
struct heard_counts {
    long long elapsed_ms; // the time listened
    int frames;
    int exchanges;
    int crc_failures;
    int bytes_in_no_frame;
    int answers_left_out;   // of kinds of exchange past the room kept
    bool line_errors_known; // the port counts framing and parity errors
    int framing_errors;
    int parity_errors;
    // At a setting in RTU of a run that listens to no ASCII: the frames of
    // Modbus ASCII among what was heard.
    int ascii_frames;
};

// "kortel: listening for Modbus RTU traffic without transmitting." on
// standard error; in a run given --framing, its framings in place of
// "RTU" ("ASCII", "RTU and ASCII", ...).
void say_listening_run_start(const char* framings);

// The port's banner: the setting and window, or for several settings their
// number and the time they take (H:MM:SS from an hour on).
void say_listening_banners(const char* port, const line_setting& first, int plan_size,
                           int window_ms, int eta_seconds);

// "\rTAGListening: 1:02:03 left...    ", rewritten in place on standard
// error (TAG as the sweep's progress has it); end_progress_line() ends it.
void print_listening_progress(const char* tag, std::int64_t left_us);

// "Heard slave %3d at SETTING:" and the kind's answer (write_heard_answer()),
// on standard output; with several ports listened to at once, "... at
// SETTING on PORT: ..." (`port` not null).
void print_heard_slave(standard_output& out, const line_setting& line, const char* port,
                       const exchange_kind& kind, const exchange_result& result);

// "kortel: address N at SETTING was asked K time(s) and never answered";
// with several ports listened to at once "... at SETTING on PORT was ..."
// (`port` not null).
void say_never_answered(int address, const line_setting& line, const char* port, int asked);

// "kortel: heard at SETTING: ..." once the window is over, and when answers
// of kinds past the room kept were heard, a line that counts them; with
// several ports listened to at once "kortel: heard at SETTING on PORT: ...".
void say_heard_counts(const line_setting& line, const char* port, const heard_counts& counts);
