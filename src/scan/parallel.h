// Sweeping every port of a run at the same time (--parallel): each port's
// sweep runs as it does alone, in a thread of its own, and the threads wait
// on their own port. A thread keeps each sweep's code exactly as it is
// (opening, line changes, identification, listening) while costing no more
// than one loop over every port would: a sleeping thread takes no processor
// time, its stack is memory reserved here before the scan and touched only
// as deep as the sweep goes, and nothing is allocated once the ports start.
#pragma once

#include <cstddef>
#include <pthread.h>

constexpr int max_parallel_ports = 32;
constexpr std::size_t port_thread_stack_size = 256 * 1024;

// What the threads run on, zero-filled and made before the run: a page of a
// stack costs memory only once the thread's calls reach it.
struct port_threads {
    alignas(64) unsigned char stacks[max_parallel_ports][port_thread_stack_size];
    pthread_t threads[max_parallel_ports];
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
