// Time for the scan's own reports and for its bounded waits.
//
// Everything reads the monotonic clock, so that a step of the wall clock can
// neither stretch a wait past its deadline nor show a nonsense elapsed time.
#pragma once

#include <cstddef>
#include <cstdint>

// Milliseconds on the monotonic clock. Only differences mean anything.
std::uint64_t now_ms();

// Microseconds on the monotonic clock. Only differences mean anything.
std::int64_t monotonic_us();

// Sleeps for `us` microseconds, resuming after an interrupted sleep unless
// a stop has been asked for (common/signals.h).
void sleep_us(long us);

// Whole seconds from `earlier` (an earlier now_ms()) to now.
int elapsed_seconds_since(std::uint64_t earlier);

// Writes "MM:SS" (minutes uncapped, no hour field) for a count of seconds; a
// negative count shows as 00:00. `text` must hold at least 12 bytes.
void format_mmss(int seconds, char* text, std::size_t size);

// The durations of the listening, mapping and parallel modes, which may run
// for hours: "MM:SS" under an hour, "H:MM:SS" from an hour on (hours
// uncapped); a negative count shows as 00:00. `text` must hold at least 16
// bytes.
void format_duration(long long seconds, char* text, std::size_t size);

// A point in time by which a bounded wait must end, on the monotonic clock,
// to the microsecond: a wait that rounds its deadline up to whole
// milliseconds would add up to a millisecond to every silent address.
struct deadline {
    std::int64_t end_us;
};

deadline deadline_after_ms(int limit_ms);

// Microseconds left before the deadline; 0 or less once it has passed.
std::int64_t remaining_us(const deadline& d);

// Sleeps until the deadline has passed, resuming after an interrupted sleep
// unless a stop has been asked for; returns at once when it already has.
void sleep_until(const deadline& d);
