// What a sweep shows while it runs: the header above each line setting's
// sweep, the tag that starts each progress line, and the progress line.
#pragma once

#include "common/limits.h"
#include "common/line_setting.h"
#include "modbus/exchange_result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct run_progress;

constexpr std::size_t setting_tag_size = 192;

// Seconds still needed on this port before setting `index` starts: the
// estimate itself for the first setting, and afterwards the average time per
// setting so far times the plan size, less the time already spent.
int remaining_seconds(int index, int plan_size, int elapsed_seconds, int eta_seconds);

// "\n[i/n] 9600-8N1  (MM:SS elapsed, ~MM:SS remaining)\n" on standard error;
// with several ports swept at once "\n[i/n] 9600-8N1 on PORT  (...)\n"
// (`port` not null, escaped); `in_hours` (listening, which may take hours)
// shows each time as H:MM:SS from an hour on.
void print_setting_header(int index, int plan_size, const line_setting& line, const char* port,
                          std::uint64_t port_start_ms, int eta_seconds, bool in_hours);

// "[i/n 9600-8N1] " for a plan of several settings; empty for one. With
// several ports swept at once the port comes first (`port` not null, escaped,
// cut to fit): "/dev/ttyUSB1 [i/n 9600-8N1] ".
void format_setting_tag(int index, int plan_size, const line_setting& line, const char* port,
                        char tag[setting_tag_size]);

// "TAG[i/n] Scanning address N...", rewritten in place on a terminal; with
// `whole_lines` (-v, or a trace running between the lines) one
// "TAG[i/n] Trying address N..." line each.
void print_address_progress(const char* tag, int position, int count, int address,
                            bool whole_lines);

// Ends the open progress line, before a slave found is shown; the caller
// holds the lock of the run's shared state.
void end_progress_line(run_progress& progress);

// -v: why an answer was not taken. A well-formed exception through a
// gateway (11: no device answered) is named, as the trace names it; on a
// serial line it stays a reply that was not accepted.
void print_refused_answer(const exchange_result& result, bool named_exception);

// The progress of several ports swept at once (--parallel): one line for the
// whole run, rewritten in place at most 10 times a second, with the ports
// done and where each running port is, named by its path (shortened so
// that the line fits). Each port's thread writes only its own entries; the
// line itself is written, and `line_open` read and changed, under the lock
// of the run's shared state (report/shared_state.h), which the caller
// hands over.
constexpr int max_progress_ports = max_ports;

struct run_progress {
    int port_count;
    const char* const* ports; // their paths, as the command line holds them
    std::atomic<int> ports_done;
    std::atomic<int> position[max_progress_ports]; // 0: not started or done
    std::atomic<int> count[max_progress_ports];
    std::atomic<long long> shown_us; // when the line was last written
    bool shown;                      // the run shows this line (not with -v or --trace)
    bool line_open;                  // the line was written last: nothing ended it yet
};

// `shown` when the ports are swept at once and their addresses have no
// lines of their own.
void begin_run_progress(run_progress& progress, const char* const* ports, int port_count,
                        bool shown);

struct run_shared;

// Port `port` is at address `position` of `count`; the run's progress line
// (`shared.progress`) is rewritten, under the shared state's lock, if it was
// not for a tenth of a second.
void note_port_progress(run_shared& shared, int port, int position, int count);

// Port `port` is done: the line is rewritten at once, so that it never ends
// short of the ports done.
void note_port_done(run_shared& shared, int port);

// The run's progress line, as it stands: "\r2/4 port(s) done; ttyUSB1
// 17/247, ttyUSB3 200/247" and blanks that cover a longer line before it.
// Pure.
void format_run_progress(const run_progress& progress, char* line, std::size_t size);
