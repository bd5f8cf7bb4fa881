// The run: its opening lines, every port swept in turn (or, with --parallel,
// at once), and its end: the results table, the last line and the exit
// status.
#pragma once

#include "map/map_device.h"
#include "report/results.h"
#include "scan/parallel.h"
#include "scan/plan.h"
#include "scan/settings.h"

// Runs the whole scan, keeping the slaves found in `results` and, with
// --map, mapping each in `maps` (one for each port, as many as a run takes);
// returns the exit status: 0 when a slave was found. With --parallel the
// ports run at once on `threads`.
int run_scan(const scan_settings& settings, const scan_plan& plan, results_table& results,
             map_storage* maps, port_threads& threads);
