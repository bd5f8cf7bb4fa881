#include "common/signals.h"

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t received_stop = 0;
// Set by ordinary code, never by a handler; apart from received_stop so
// that the exit status does not name a signal that never came.
volatile std::sig_atomic_t stop_asked = 0;

constexpr int max_wake_threads = 32;
pthread_t wake_threads[max_wake_threads];
// Written after the slot it counts, read by a handler.
volatile std::sig_atomic_t wake_thread_count = 0;

// Inside a port thread's waits: everything it holds back but the wake.
thread_local sigset_t waits_mask;
thread_local bool holds_wake = false;

int wake_signal()
{
    return SIGRTMIN;
}

// pthread_kill() may be called from a handler.
void wake_port_threads()
{
    const int count = wake_thread_count;
    for (int i = 0; i < count; ++i)
        if (!pthread_equal(wake_threads[i], pthread_self()))
            pthread_kill(wake_threads[i], wake_signal());
}

// Set once before any port is opened, read by a handler.
std::atomic<void (*)()> quick_exit_action{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

extern "C" void on_wake_signal(int) {}

extern "C" void on_stop_signal(int signal_number)
{
    if (received_stop != 0) { // asked twice: end now
        if (void (*action)() = quick_exit_action.load())
            action();
        _exit(128 + signal_number);
    }
    received_stop = signal_number;
    wake_port_threads();
}

void handle(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: blocking calls return EINTR
    sigaction(signal_number, &action, nullptr);
}

} // namespace

void install_signal_handlers()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        handle(signal_number, on_stop_signal);
    // Killed by a closed pipe, the process would leave the port raw and
    // say nothing; the failed write tells the same, and ordinary code ends
    // the run.
    handle(SIGPIPE, SIG_IGN);
    // Only to end a wait: no SA_RESTART, and nothing done.
    handle(wake_signal(), on_wake_signal);
}

void before_quick_exit(void (*action)())
{
    quick_exit_action.store(action);
}

int stop_signal()
{
    return received_stop;
}

bool stop_requested()
{
    return received_stop != 0 || stop_asked != 0;
}

void request_stop()
{
    stop_asked = 1;
    wake_port_threads();
}

void become_port_thread()
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, wake_signal()})
        sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &waits_mask);
    pthread_sigmask(SIG_SETMASK, nullptr, &waits_mask);
    sigdelset(&waits_mask, wake_signal());
    holds_wake = true;
}

void wake_on_stop(pthread_t thread)
{
    if (wake_thread_count == max_wake_threads)
        return;
    wake_threads[wake_thread_count] = thread;
    wake_thread_count = wake_thread_count + 1;
}

const sigset_t* wait_signal_mask()
{
    return holds_wake ? &waits_mask : nullptr;
}

void hold_stop_signals(sigset_t& saved)
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, &saved);
}

void restore_stop_signals(const sigset_t& saved)
{
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}
