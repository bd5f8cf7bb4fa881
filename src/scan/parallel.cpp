#include "scan/parallel.h"

#include "common/signals.h"

#include <pthread.h>
#include <signal.h>

namespace {

// Waits until every thread is made; false when the run is called off.
bool pass_gate(port_threads& t)
{
    pthread_mutex_lock(&t.gate_lock);
    while (!t.open)
        pthread_cond_wait(&t.gate_open, &t.gate_lock);
    const bool go = !t.cancelled;
    pthread_mutex_unlock(&t.gate_lock);
    return go;
}

void open_gate(port_threads& t, bool cancelled)
{
    pthread_mutex_lock(&t.gate_lock);
    t.open = true;
    t.cancelled = cancelled;
    pthread_cond_broadcast(&t.gate_open);
    pthread_mutex_unlock(&t.gate_lock);
}

extern "C" void* run_job(void* argument)
{
    auto& job = *static_cast<port_threads::job*>(argument);
    become_port_thread();
    if (pass_gate(*job.owner))
        job.sweep(job.context, job.position);
    return nullptr;
}

bool start_thread(port_threads& t, int position)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    const bool made =
        pthread_attr_setstack(&attributes, t.stacks[position], port_thread_stack_size) == 0
        && pthread_create(&t.threads[position], &attributes, run_job, &t.jobs[position]) == 0;
    pthread_attr_destroy(&attributes);
    return made;
}

} // namespace

bool run_at_once(port_threads& t, int count, void (*sweep)(void* context, int position),
                 void* context)
{
    if (count > max_parallel_ports)
        count = max_parallel_ports;
    pthread_mutex_init(&t.gate_lock, nullptr);
    pthread_cond_init(&t.gate_open, nullptr);
    t.open = false;
    t.cancelled = false;
    // The threads are made with the stop signals held, which they keep: a
    // signal comes to this thread, whose handler wakes theirs.
    sigset_t saved;
    hold_stop_signals(saved);
    int made = 0;
    for (; made < count; ++made) {
        t.jobs[made] = port_threads::job{sweep, context, made, &t};
        if (!start_thread(t, made))
            break;
        wake_on_stop(t.threads[made]);
    }
    restore_stop_signals(saved);
    open_gate(t, made < count);
    for (int i = 0; i < made; ++i)
        pthread_join(t.threads[i], nullptr);
    pthread_cond_destroy(&t.gate_open);
    pthread_mutex_destroy(&t.gate_lock);
    return made == count;
}
