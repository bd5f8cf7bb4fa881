#include "common/signals.h"

#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t received_stop = 0;
// Set by ordinary code, never by a handler; apart from received_stop so
// that the exit status does not name a signal that never came.
volatile std::sig_atomic_t stop_asked = 0;

extern "C" void on_stop_signal(int signal_number)
{
    if (received_stop != 0)
        _exit(128 + signal_number); // asked twice: end now
    received_stop = signal_number;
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
