// What the scan says about its run on standard error: the banners that
// open the run and each port, the line that ends the run, and what it
// noticed on the way.
#pragma once

#include "common/line_setting.h"
#include "report/output.h"

// The part of the settings the banners show.
struct scan_outline {
    int first_address;
    int last_address;
    int timeout_ms;
    int register_count;
    int start_register;
    bool input_registers;
    const char* framings; // "RTU", "ASCII", "RTU and ASCII", ...
};

// "kortel: scanning for Modbus RTU slaves (addresses F-T)." and the warning;
// in a run swept in ASCII too, its framings in place of "RTU".
void say_run_start(const scan_outline& outline);

// "\n=== Port PATH [i/n] ===" when a run has other than one port.
void say_port_header(const char* port, int position, int port_count);

// A port's banners: the setting it is scanned at (or, for several, the
// universal scan and its estimate; for a network port its label, and that
// a plan of several settings sweeps it once), then what is read.
void say_port_banners(const char* port, const scan_outline& outline, const line_setting& first,
                      int plan_size, bool network, int run_plan_size, int eta_seconds);

// "Error: the sweep has N line settings; at most M can be swept"
void say_plan_too_big(int plan_size, int most);

enum class run_end { done, stopped, interrupted };

// The last line: done, stopped at the first slave (-S), or interrupted.
void say_run_end(run_end how, int found, const char* elapsed_text);

// That the network port `port` answered every unit alike (probably one
// device that ignores the unit identifier); with `json` also as its event.
void say_unit_identifier_ignored(standard_output& out, const char* port, int unit_count, bool json);

// The threads of --parallel could not be made: nothing was scanned.
void say_threads_refused();
