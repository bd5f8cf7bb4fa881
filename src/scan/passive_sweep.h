// Listening to a port at one setting of the plan without sending (--passive):
// the slaves heard are reported and kept as a scan keeps the slaves found.
#pragma once

#include "scan/sweep_state.h"

#include <cstdint>

sweep_end listen_setting(run_state& run, port_sweep& sweep, int index, std::uint64_t port_start_ms);
