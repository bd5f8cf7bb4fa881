// Scanning a port at one setting of the plan: every address of the range
// asked in turn, one exchange at a time, and each slave that answers
// reported and kept (with --identify asked who it is, with --map mapped).
#pragma once

#include "scan/sweep_state.h"

// Sweeps the addresses at the setting the port runs at, setting `index` of
// the plan (for the progress line's tag); its header has been said already.
// With -S, the first slave found ends the sweep (scan_stopped).
sweep_end sweep_addresses(run_state& run, port_sweep& sweep, int index);
