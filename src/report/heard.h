// What listening without transmitting says: the banners, each slave heard
// answering another master (standard output, flushed at once), each address
// asked that never answered, and what a setting's window heard.
#pragma once

#include "common/line_setting.h"
#include "report/found.h"
#include "report/output.h"

// What one setting's window heard.
struct heard_counts {
    long long listened_ms;
    int frames;
    int exchanges;
    int crc_failures;
    int stray_bytes;        // bytes that formed no frame
    bool line_errors_known; // the port counts framing and parity errors
    int framing_errors;
    int parity_errors;
};

// "kortel: listening for Modbus RTU traffic without transmitting." on
// standard error.
void say_listening_run_start();

// The port's banner: the setting and window, or for several settings their
// number and the time they take.
void say_listening_banners(const char* port, const line_setting& first, int plan_size,
                           int window_ms, int eta_seconds);

// "Heard slave %3d at SETTING: function F" with ", [R]=V ..." for a register
// read, or "Heard slave %3d at SETTING: exception N (NAME) to function F", on
// standard output; with several ports listened to at once, "... at SETTING
// on PORT: ..." (`port` not null).
void print_heard_slave(standard_output& out, int address, const line_setting& line,
                       const char* port, int function, const slave_answer& answer);

// "kortel: address N at SETTING was asked K time(s) and never answered"
void say_never_answered(int address, const line_setting& line, int asked);

// "kortel: heard at SETTING: ..." once the window is over.
void say_heard_counts(const line_setting& line, const heard_counts& counts);
