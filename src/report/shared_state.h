// What the ports of a run share while they are swept at once, beside the one
// lock that guards it: the count of slaves found, whether the first of them
// ended the run (-S), the results table, standard output's state and the
// run's progress line; and the keeping of a slave found or heard in it. Every line and JSON object
// written while ports run at once is written under the same lock, so that no two are interleaved.
// Everything else belongs to one port's thread; the stop flags and the
// progress positions are atomics of their own (common/signals.h,
// report/progress.h), and the capture file has its own lock.
#pragma once

#include "report/output.h"
#include "report/progress.h"
#include "report/results.h"

#include <pthread.h>

struct run_shared {
    explicit run_shared(results_table& table) : results(table) {}
    run_shared(const run_shared&) = delete;
    run_shared& operator=(const run_shared&) = delete;

    results_table& results;
    standard_output out{false};
    int total_found = 0;
    bool stopped = false;  // at the first slave found (-S)
    run_progress progress; // of ports swept at once, on one line
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

// Holds the lock of the run's shared state, to change it or to write a line
// or an object whole. Taking it costs nothing when one port runs alone.
class shared_state_guard {
public:
    explicit shared_state_guard(run_shared& shared);
    ~shared_state_guard();
    shared_state_guard(const shared_state_guard&) = delete;
    shared_state_guard& operator=(const shared_state_guard&) = delete;

private:
    run_shared& shared_;
};

// The same, for a line of one port on standard error: the run's progress
// line, when it is open, is ended first, so that the line starts one of its
// own.
class shared_line_guard {
public:
    explicit shared_line_guard(run_shared& shared);

private:
    shared_state_guard lock_;
};

// A slave that a sweep found by its own request, or heard answering another
// master when listening (--passive).
struct seen_slave {
    const char* port; // the path as the command line holds it
    const line_setting& line;
    const exchange_result& answer;
    // Found: the address that answered the read from `start_register`, and
    // what it said it is when it was asked (--identify).
    int address = 0;
    int start_register = 0;
    const device_identity* identity = nullptr;
    // Heard: the kind of exchange (its address, function and span).
    const exchange_kind* heard = nullptr;
    // Counted among the slaves: one found, or the first kind heard of it.
    bool new_slave = true;
};

// Keeps a slave found or heard in the run's shared state: counted when new,
// its row in the table, and the progress line ended so that the line that
// shows it starts one of its own. The caller holds the lock
// (shared_state_guard) and shows the slave under the same hold. Returns the
// row of a kind heard, which its later answers keep up to date (-1 when it
// has none, and for a slave found).
int keep_slave(run_shared& shared, const seen_slave& slave);
