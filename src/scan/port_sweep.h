// One port's sweep: the port opened (or why not said), every setting of the
// plan that it takes swept in turn, by requests or by listening (--passive),
// and the port closed and its end reported.
#pragma once

#include "scan/sweep_state.h"

// Makes `sweep` ready to sweep the run's ports from the one at `position`
// on: that port alone when ports are swept at once, else each in turn.
void prepare_port_sweep(const run_state& run, port_sweep& sweep, int position);

// Sweeps the run's port at `position`, from its header to its close; with
// several ports at once its header and banners were said already
// (announce_ports_at_once). A slave that ends the run (-S) sets
// `run.shared.stopped`.
void sweep_port(run_state& run, port_sweep& sweep, int position);

// With several ports swept at once, every port's header and banners come
// first, in the order of the ports, before any of them is opened: each
// port's thread then names its port in whatever it says.
void announce_ports_at_once(const run_state& run);
