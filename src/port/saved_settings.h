// The settings each open serial port had before this program changed them,
// in a fixed table that a signal handler may read: the quick exit of a
// second stop signal (common/signals.h) puts each back, as closing the
// port would have, so that a console or a terminal is not left raw.
//
// A slot is published with one lock-free atomic, its settings written
// before. A handler runs put_back_saved_settings(); a port thread that
// meets a quick exit under way puts its own port back, if need be, and
// waits for the process to end rather than change or close the port under
// the handler.
#pragma once

#include "common/limits.h"

#include <termios.h>

// As many serial ports as a run has open at once.
constexpr int max_saved_settings = max_ports;

// Keeps `saved`, the settings of the port open on `fd`, before the first
// change: the slot's number, or -1 when the table is full.
int keep_saved_settings(int fd, const termios& saved);

// The settings of the port on `fd` were just changed: during a quick exit
// they are put back here, and the caller goes no further.
void saved_settings_changed(int fd, const termios& saved);

// The port of `slot` has its settings back and is about to be closed.
// Safe to call with -1.
void forget_saved_settings(int slot);

// The quick exit's action: every port in the table gets its settings back.
// Only what a signal handler may do.
void put_back_saved_settings();
