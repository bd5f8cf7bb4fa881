// The plan of line settings that every port is swept with, and its estimate.
#pragma once

#include "common/line_format.h"
#include "scan/command_line.h"

constexpr int max_plan_entries = 64;

struct scan_plan {
    line_format entries[max_plan_entries];
    int size; // may exceed max_plan_entries: such a plan is refused, not swept
};

// From -B, -D or -T; or, when given, from --bauds and --formats (every baud
// with every format, baud by baud, in the order given, without a setting
// twice); or --all-settings.
scan_plan build_scan_plan(const scan_settings& settings);

// Whether the plan fits; when it does not, says so on standard error.
bool plan_fits(const scan_plan& plan);

// Seconds one port takes when every address stays silent for its whole
// timeout, under every entry of the plan; saturates at INT_MAX.
int estimate_eta(const scan_settings& settings, int plan_size);

// The two banners that open a sweep of several settings on a port.
void print_plan_banners(const char* port, const scan_settings& settings, int plan_size,
                        int eta_seconds);
