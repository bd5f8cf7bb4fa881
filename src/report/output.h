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
