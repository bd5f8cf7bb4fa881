// Ending a scan on request: a flag, nothing more.
//
// SIGINT, SIGTERM and SIGHUP only record that the scan should stop: the
// waits return early (EINTR), the sweep sees the request, and ordinary code
// restores the port and prints the summary. A second such signal ends the
// process at once. SIGPIPE is ignored: a reader that went away shows as
// EPIPE where standard output is written, and that code decides (see
// request_stop()).
#pragma once

// Installs the handlers (without SA_RESTART, so that blocking calls return
// EINTR). Call once, before the first port is opened.
void install_signal_handlers();

// The number of the first stop signal received, or 0.
int stop_signal();

// Whether a stop has been asked for, by a signal or by request_stop().
bool stop_requested();

// Stops the scan as a stop signal does, for a reason of the program's own
// (nobody reads the results any more); stop_signal() stays 0.
void request_stop();
