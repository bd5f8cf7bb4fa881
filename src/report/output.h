// Standard output, where the found slaves go: a run whose results could not
// be written must not end as if they had been.
#pragma once

// What the run's writing to standard output came to.
struct standard_output {
    bool lost; // a write failed: said once, and the run ends with status 2
};

// Flushes standard output. The first time that fails, says so on standard
// error with the system's reason. A closed pipe (EPIPE) means nobody reads
// the results any more: the scan is then stopped as a signal stops it.
// Other failures (a full disk) let it go on.
void flush_results(standard_output& out);

// A wait saw the reader of standard output go away (common/fd_wait.h): said
// as a failed write says it, once, before the run's last line.
void note_output_hang_up(standard_output& out);

// Several ports swept at once write to the same streams: whatever makes one
// line or one object (a found slave with its identity, a JSON object, the
// run's progress line) is written while holding this lock, so that no two
// are ever interleaved. Taking it costs nothing when one port runs alone.
struct output_guard {
    output_guard();
    ~output_guard();
    output_guard(const output_guard&) = delete;
    output_guard& operator=(const output_guard&) = delete;
};
