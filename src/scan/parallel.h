// Sweeping every port of a run at the same time (--parallel): each port's
// sweep runs as it does alone, in a thread of its own, and the threads wait
// on their own port. A thread keeps each sweep's code exactly as it is
// (opening, line changes, identification, listening) while costing no more
// than one loop over every port would: a sleeping thread takes no processor
// time, its stack is memory reserved here before the scan and touched only
// as deep as the sweep goes, and nothing is allocated once the ports start.
#pragma once

#include "common/limits.h"
#include "common/signals.h"

#include <cstddef>
#include <pthread.h>

// Every port of a run may be swept at once.
constexpr int max_parallel_ports = max_ports;

// A port's sweep reaches well under 100 KiB of stack. A build under
// ThreadSanitizer needs several times more, and raises it here
// (-DKORTEL_PORT_THREAD_STACK_KIB).
#ifndef KORTEL_PORT_THREAD_STACK_KIB
#define KORTEL_PORT_THREAD_STACK_KIB 256
#endif
constexpr std::size_t port_thread_stack_size = std::size_t{KORTEL_PORT_THREAD_STACK_KIB} * 1024;

// What the threads run on, zero-filled and made before the run: a page of a
// stack costs memory only once the thread's calls reach it.
struct port_threads {
    alignas(64) unsigned char stacks[max_parallel_ports][port_thread_stack_size];
    // The threads a stop wakes, each until its sweep is over.
    wake_list woken;
    struct job {
        void (*sweep)(void* context, int position);
        void* context;
        int position;
        port_threads* owner;
    } jobs[max_parallel_ports];
    // The gate every thread waits at until all are made.
    pthread_mutex_t gate_lock;
    pthread_cond_t gate_open;
    bool open;
    bool cancelled; // not every thread could be made: none sweeps
};

// Runs sweep(context, position) for every position from 0 to count - 1 at
// once, and returns when all have ended. No thread begins before every one
// has been made, so that whatever making them allocates comes before the
// first port is touched. A stop wakes every thread from its wait. Returns
// false, having run nothing, when the threads cannot be made.
bool run_at_once(port_threads& threads, int count, void (*sweep)(void* context, int position),
                 void* context);
