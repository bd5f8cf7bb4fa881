// The plan of line settings that every port is swept with, and its estimate.
#pragma once

#include "common/line_setting.h"
#include "scan/settings.h"

constexpr int max_plan_settings = 64;

struct scan_plan {
    line_setting settings[max_plan_settings];
    int size; // may exceed max_plan_settings: such a plan is refused, not swept
};

// From -B, -D or -T; or, when given, from --bauds and --formats (every baud
// with every format, baud by baud, in the order given, without a setting
// twice); or --all-settings.
scan_plan build_scan_plan(const scan_settings& settings);

// Whether any setting of the plan is in `framing`.
bool plan_has_framing(const scan_plan& plan, line_framing framing);

// Whether the plan fits; when it does not, says so on standard error.
bool plan_fits(const scan_plan& plan);

// Seconds one port takes when every address stays silent for its whole
// timeout, under every entry of the plan; saturates at INT_MAX.
int estimate_eta(const scan_settings& settings, int plan_size);
