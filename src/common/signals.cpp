#include "common/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace {

// The first stop signal's number, set by the handler; 0 until one came.
std::atomic<int> received_stop{0};
// Set by ordinary code, never by a handler; apart from received_stop so
// that the exit status does not name a signal that never came.
std::atomic<bool> stop_asked{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The run's port threads, while they run; read by the handler.
std::atomic<wake_list*> woken{nullptr};
static_assert(std::atomic<wake_list*>::is_always_lock_free);
static_assert(std::atomic_ref<bool>::is_always_lock_free);

// Inside a port thread's waits: everything it holds back but the wake.
thread_local sigset_t waits_mask;
thread_local bool holds_wake = false;

int wake_signal()
{
    return SIGRTMIN;
}

// pthread_kill() may be called from a handler. A thread still in the list
// has not ended its sweep: it runs, or it has ended and is not yet joined,
// and either may be signalled.
void wake_listed(wake_list& list)
{
    for (int i = 0; i < list.count; ++i)
        if (std::atomic_ref<bool>(list.in_list[i]).load()
            && !pthread_equal(list.threads[i], pthread_self()))
            pthread_kill(list.threads[i], wake_signal());
}

// Set once before any port is opened, read by a handler.
std::atomic<void (*)()> quick_exit_action{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

extern "C" void on_wake_signal(int) {}

extern "C" void on_stop_signal(int signal_number)
{
    const int saved_errno = errno;
    int none = 0;
    if (!received_stop.compare_exchange_strong(none, signal_number)) { // asked twice: end now
        if (void (*action)() = quick_exit_action.load())
            action();
        _exit(128 + signal_number);
    }
    // Only the main thread takes the stop signals: it is not joining the
    // listed threads while this runs.
    if (wake_list* list = woken.load())
        wake_listed(*list);
    errno = saved_errno;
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
    return received_stop.load();
}

bool stop_requested()
{
    return received_stop.load() != 0 || stop_asked.load();
}

void request_stop()
{
    stop_asked.store(true);
    wake_list* list = woken.load();
    if (list == nullptr)
        return;
    // A thread that leaves the list waits for this: it is still running
    // when it is signalled.
    pthread_mutex_lock(&list->lock);
    wake_listed(*list);
    pthread_mutex_unlock(&list->lock);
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

void wake_on_stop(wake_list* list)
{
    woken.store(list);
}

void leave_wake_list(wake_list& list, int index)
{
    pthread_mutex_lock(&list.lock);
    std::atomic_ref<bool>(list.in_list[index]).store(false);
    pthread_mutex_unlock(&list.lock);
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
