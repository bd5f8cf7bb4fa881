// Listening to a port at one setting of the plan without sending (--passive):
// the slaves heard are reported and kept as a scan keeps the slaves found.
#pragma once

#include "scan/sweep_state.h"

// Listens at the setting the port runs at, setting `index` of the plan (for
// the progress line's tag); its header has been said already. With -S, the
// first setting whose window heard exchanges that the port did not mostly
// misread ends the run.
sweep_end listen_setting(run_state& run, port_sweep& sweep, int index);
