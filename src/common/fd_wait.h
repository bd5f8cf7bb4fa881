// Waiting for a descriptor to become readable or writable, bounded by a
// deadline.
#pragma once

#include "common/clock.h"

// Standard output read through a pipe or a socket: every wait also watches
// it, so that a reader that went away (kortel ... | head -n 1) ends the run
// at once, not only when the next line finds it gone. A wait that sees it go
// asks for a stop (common/signals.h) and returns as a stop makes it return.
// Called once, before the first port is opened; anything else (a terminal,
// a file) is not watched.
void watch_output_for_hang_up(int fd);

// Whether a wait saw the reader of standard output go away.
bool output_hung_up();

// Looks once, without waiting, whether the reader of standard output went
// away, for a wait that is not on a descriptor; true when it did.
bool look_for_output_hang_up();

// Blocks until `fd` is readable or the deadline has passed, whichever comes
// first; a call made after the deadline only looks. Returns 1 when readable
// (what came before the look counts, however late the caller got to it), 0
// when the deadline has passed, and -1 with errno set when the wait failed
// (EINTR included: the caller decides whether an interrupted wait is tried
// again).
int wait_readable(int fd, const deadline& until);

// The same for writing: 1 when `fd` takes more bytes (or a connect on it
// has ended), 0 at the deadline, -1 with errno set.
int wait_writable(int fd, const deadline& until);

// Waits until `fd` takes more bytes: true then; false at the deadline or
// when the wait failed. An interrupted wait goes on, unless a stop has been
// asked for.
bool wait_for_room(int fd, const deadline& until);
