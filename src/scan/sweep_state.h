// What a run holds from its first port to its last line, and what each
// port's sweep holds: made on run_scan()'s stack before the first port is
// opened, and passed by reference to the sweeps of either kind (sending
// requests, or listening without sending).
#pragma once

#include "exchange/exchange.h"
#include "listen/classify.h"
#include "listen/passive_window.h"
#include "map/map_device.h"
#include "modbus/device_identity.h"
#include "port/port.h"
#include "report/capture.h"
#include "report/progress.h"
#include "report/results.h"
#include "report/shared_state.h"
#include "scan/alike_units.h"
#include "scan/plan.h"
#include "scan/settings.h"

#include <cstdint>

// What the run holds: read-only once the ports start, but for `shared`,
// which ports swept at once change only under its lock.
struct run_state {
    run_state(const scan_settings& s, const scan_plan& p, results_table& table, capture_file& file,
              map_storage* map_storages)
        : settings(s), plan(p), capture(file), maps(map_storages), shared(table)
    {
    }

    const scan_settings& settings;
    const scan_plan& plan;
    capture_file& capture; // asked for when settings.capture_path is set
    map_storage* maps;     // one for each port (--map)
    int eta_seconds = 0;
    bool at_once = false; // the ports are swept at the same time (--parallel)
    run_shared shared;
};

struct port_sweep {
    int position; // among the run's ports
    // The run's plan, or for a port reached over the network, where no line
    // setting applies, one sweep.
    const scan_plan* plan;
    scan_plan network_plan;
    port link;
    exchange x;
    // The answers of the sweep, to tell a device that ignores the unit
    // identifier from a gateway with a slave at every unit.
    alike_units answers;
    char tag[setting_tag_size];
    // What the listener heard on the port, once it was given up.
    bool heard_anything;
    traffic_kind heard;
    // A slave's identity, asked for with --identify.
    device_identity identity;
    // Listening without sending (--passive): one setting's window.
    passive_window window;
    // The map of the slave found last (--map): the port's own.
    map_storage* map;
};

enum class sweep_end { completed, port_given_up, scan_stopped, interrupted };
