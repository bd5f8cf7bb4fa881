// Looking a gateway's name up within a deadline, and no longer than a stop
// allows: a resolver that never answers must not hold the run for its own
// timeouts (ten seconds and more), nor keep Ctrl-C waiting.
//
// The lookup runs in glibc's own thread (getaddrinfo_a, part of libc since
// glibc 2.34); this unit waits for it and leaves it behind at the deadline
// or a stop. A lookup past cancelling still writes into its request when it
// ends, so every request has a static slot of its own that is never used
// again: one for each port a run can take.
#pragma once

#include "common/clock.h"

#include <netdb.h>

enum class lookup_end { resolved, failed, timed_out, stopped };

// Looks `host` up for a TCP connection to `port`. When resolved, `found` is
// getaddrinfo()'s list, for the caller to free with freeaddrinfo();
// otherwise `why` says what went wrong.
lookup_end look_up_host(const char* host, int port, const deadline& until, addrinfo*& found,
                        const char*& why);
