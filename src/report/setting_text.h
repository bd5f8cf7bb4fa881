// How every message names a line setting: "9600-8E1" (the parity letter as
// typed), "9600-7E1-ASCII" in Modbus ASCII, or in its place the label of a port reached over the
// network
// ("tcp", "rtu-over-tcp"). Written here once for all of them. Pure.
#pragma once

#include "common/line_setting.h"

#include <cstddef>

// Enough for the longest baud, the format and the longest label.
constexpr std::size_t setting_text_size = 24;

struct setting_text {
    char text[setting_text_size];
};

setting_text text_of(const line_setting& line);
