// Standard output, where the found slaves go: a run whose results could not
// be written must not end as if they had been.
#pragma once

// Flushes standard output. The first time that fails, says so on standard
// error with the system's reason; the run then ends with status 2. A closed
// pipe (EPIPE) means nobody reads the results any more: the scan is then
// stopped as a signal stops it. Other failures (a full disk) let it go on.
void flush_results();

// Whether writing standard output has failed during the run.
bool results_lost();
