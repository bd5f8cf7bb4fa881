// The scan: every port in turn, every line setting of the plan on it, every
// address of the range under each setting, one exchange at a time.
#pragma once

#include "map/map_device.h"
#include "report/results.h"
#include "scan/plan.h"
#include "scan/settings.h"

// Runs the whole scan, keeping the slaves found in `results` and, with
// --map, mapping each in `maps`; returns the exit status: 0 when a slave
// was found.
int run_scan(const scan_settings& settings, const scan_plan& plan, results_table& results,
             map_storage& maps);
