// The command line of kortel-sim.
#pragma once

#include "slave.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class ChatterKind { nmea, at, esp, modbus, text, binary };
enum class NoiseMode { none, between, during };

struct Options {
    std::string link;
    std::string log;
    std::string pid_file;
    bool background = false;
    double lifetime_s = 600;
    std::optional<unsigned long> hangup_after;
    bool echo = false;
    // The echo of each chunk received comes as its first echo_split bytes,
    // then the rest echo_gap_ms later.
    std::optional<unsigned> echo_split;
    unsigned echo_gap_ms = 5;
    std::optional<ChatterKind> chatter;
    unsigned chatter_period_ms = 50;
    NoiseMode noise = NoiseMode::none;
    std::uint32_t seed = 1;
    std::vector<SlaveSpec> slaves;
    bool help = false;
};

// Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

const char* help_text();

}  // namespace sim
