// Ending a scan on request: two flags, nothing more.
//
// SIGINT, SIGTERM and SIGHUP only record that the scan should stop: the
// waits return early (EINTR), the sweep sees the request, and ordinary code
// restores the port and prints the summary. The flags are lock-free atomics,
// safe to set in a handler and to read in any thread; the handler leaves
// errno as it found it. A second such signal ends the
// process at once, after the action of before_quick_exit(). SIGPIPE is
// ignored: a reader that went away shows as EPIPE where standard output is
// written, and that code decides (see request_stop()).
#pragma once

#include "common/limits.h"

#include <atomic>
#include <pthread.h>
#include <signal.h>

// Installs the handlers (without SA_RESTART, so that blocking calls return
// EINTR). Call once, before the first port is opened.
void install_signal_handlers();

// What the second stop signal does before the process ends at once: put
// back what must not be left changed, a serial port's settings above all.
// It runs in the handler, so it may do only what a handler may. Set before
// the first port is opened.
void before_quick_exit(void (*action)());

// The number of the first stop signal received, or 0.
int stop_signal();

// Whether a stop has been asked for, by a signal or by request_stop().
bool stop_requested();

// Stops the scan as a stop signal does, for a reason of the program's own
// (nobody reads the results any more); stop_signal() stays 0.
void request_stop();

// Several ports swept at once, each by a thread of its own (--parallel): a
// stop must end every thread's wait, not only that of the thread the signal
// came to. The stop signals go to the main thread alone; its handler, and
// request_stop(), send each port thread the wake signal, which such a
// thread takes only inside its waits (wait_signal_mask()), so that a wake
// that comes just before a wait begins cuts that wait short all the same.

// The port threads a stop wakes. The run's thread runner (scan/parallel.h)
// holds it: each thread is in it from before it starts until it leaves it
// itself, at the end of its sweep, while it still runs. No wake therefore
// ever goes to a thread that has ended and been joined: the handler runs in
// the main thread, which is then not joining, and request_stop() in another
// thread wakes under the lock that leaving takes.
struct wake_list {
    pthread_t threads[max_ports];
    // Read and written through std::atomic_ref: a plain array keeps the
    // list, and the run's storage it sits in, free of constructors, so
    // that storage stays zero-filled and costs no page until touched.
    bool in_list[max_ports];
    int count;
    pthread_mutex_t lock;
};

// Hands the run's list over, its `count` and threads set, or null once its
// threads are over. Before the first thread starts, and after the last join.
void wake_on_stop(wake_list* list);

// Thread `index` of `list` has swept its port: no stop wakes it any more.
void leave_wake_list(wake_list& list, int index);

// Called first thing in a port thread.
void become_port_thread();

// The signal mask a wait runs with in this thread: null in the main thread,
// where nothing is held back.
const sigset_t* wait_signal_mask();

// Blocks the stop signals in the calling thread, so that the threads it
// starts inherit the mask; restore_stop_signals() undoes it.
void hold_stop_signals(sigset_t& saved);
void restore_stop_signals(const sigset_t& saved);
