#include "common/signals.h"

#include <csignal>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t received_stop = 0;
// Set by ordinary code, never by a handler; apart from received_stop so
// that the exit status does not name a signal that never came.
volatile std::sig_atomic_t stop_asked = 0;

// Repeats after the deadline until disarmed: a wake-up that came just
// before the blocking call started would otherwise be lost.
constexpr long wakeup_repeat_ns = 5000000;

timer_t wakeup_timer;
bool wakeup_timer_made = false;

extern "C" void on_stop_signal(int signal_number)
{
    if (received_stop != 0)
        _exit(128 + signal_number); // asked twice: end now
    received_stop = signal_number;
}

// Only there to interrupt a blocking call.
extern "C" void on_wakeup(int) {}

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
}

bool arm_wakeup(const deadline& at)
{
    if (!wakeup_timer_made) {
        handle(SIGALRM, on_wakeup);
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        if (timer_create(CLOCK_MONOTONIC, &event, &wakeup_timer) != 0)
            return false;
        wakeup_timer_made = true;
    }
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at.end_us / 1000000);
    when.it_value.tv_nsec = static_cast<long>(at.end_us % 1000000) * 1000;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1; // zero would disarm it
    when.it_interval.tv_nsec = wakeup_repeat_ns;
    return timer_settime(wakeup_timer, TIMER_ABSTIME, &when, nullptr) == 0;
}

void disarm_wakeup()
{
    if (!wakeup_timer_made)
        return;
    const itimerspec off{};
    timer_settime(wakeup_timer, 0, &off, nullptr);
}
