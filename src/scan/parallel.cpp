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
    // Still running: a stop that comes from here on wakes the others only.
    leave_wake_list(job.owner->woken, job.position);
    return nullptr;
}

bool start_thread(port_threads& t, int position)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    const bool made =
        pthread_attr_setstack(&attributes, t.stacks[position], port_thread_stack_size) == 0
        && pthread_create(&t.woken.threads[position], &attributes, run_job, &t.jobs[position]) == 0;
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
    pthread_mutex_init(&t.woken.lock, nullptr);
    t.open = false;
    t.cancelled = false;
    t.woken.count = 0;
    // The threads are made with the stop signals held, which they keep: a
    // signal comes to this thread, whose handler wakes theirs.
    sigset_t saved;
    hold_stop_signals(saved);
    wake_on_stop(&t.woken);
    int made = 0;
    for (; made < count; ++made) {
        t.jobs[made] = port_threads::job{sweep, context, made, &t};
        if (!start_thread(t, made))
            break;
        // Listed once its thread exists; it cannot start its sweep before
        // the gate opens, after the last of them is listed.
        t.woken.count = made + 1;
        std::atomic_ref<bool>(t.woken.in_list[made]).store(true);
    }
    restore_stop_signals(saved);
    open_gate(t, made < count);
    for (int i = 0; i < made; ++i)
        pthread_join(t.woken.threads[i], nullptr);
    // A late stop (a closed pipe while the run ends) wakes nobody now.
    wake_on_stop(nullptr);
    pthread_cond_destroy(&t.gate_open);
    pthread_mutex_destroy(&t.gate_lock);
    pthread_mutex_destroy(&t.woken.lock);
    return made == count;
}
