// What a sweep of several line settings shows while it runs: the header above
// each setting's sweep and the tag that starts each progress line.
#pragma once

#include "common/line_format.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t combination_tag_size = 64;

// Seconds still needed on this port before setting `index` starts: the
// estimate itself for the first setting, and afterwards the average time per
// setting so far times the plan size, less the time already spent.
int remaining_seconds(int index, int plan_size, int elapsed_seconds, int eta_seconds);

// "\n[i/n] 9600-8N1  (MM:SS elapsed, ~MM:SS remaining)\n" on standard error.
void print_combination_header(int index, int plan_size, const line_format& line,
                              std::uint64_t port_start_ms, int eta_seconds);

// "[i/n 9600-8N1] " for a plan of several settings; empty for one.
void format_combination_tag(int index, int plan_size, const line_format& line,
                            char tag[combination_tag_size]);
