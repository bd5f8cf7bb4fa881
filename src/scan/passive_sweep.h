// Listening to a port at one setting of the plan without sending (--passive):
// the slaves heard are reported and kept as a scan keeps the slaves found.
#pragma once

#include "scan/sweep_state.h"

// The setting's header has been said already.
sweep_end listen_setting(run_state& run, port_sweep& sweep, int index);
