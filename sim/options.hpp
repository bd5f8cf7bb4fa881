// The command line of kortel-sim.
#pragma once

#include "master.hpp"
#include "net.hpp"
#include "slave.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class ChatterKind { nmea, at, esp, modbus, text, binary };
enum class NoiseMode { none, between, during };
// Modbus TCP, or RTU frames (CRC and all) carried over TCP as they are.
enum class GatewayKind { tcp, rtu_over_tcp };

// "tcp" or "rtu-over-tcp", as on the command line.
const char* gateway_kind_name(GatewayKind kind);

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
    // Replies held back for the time a real line at the set baud rate takes
    // to carry the request and the reply.
    bool wire_time = false;
    // What the slaves speak unless they say otherwise, and the bus's own
    // master with them; parse_options gives it to every slave that does
    // not name its own.
    Framing framing = Framing::rtu;
    std::vector<SlaveSpec> slaves;

    // The bus's own master: it sends the requests of polls in turn, one
    // every poll_period_ms, at the setting bus that its slaves talk at.
    std::vector<Poll> polls;
    unsigned poll_period_ms = 100;
    LineSetting bus = parse_line_setting("19200-8N1");

    // A gateway listens on TCP in place of the pty and serves one
    // connection at a time.
    std::optional<GatewayKind> gateway;
    ListenAddress listen;
    // Modbus TCP: what a request to a unit that is not simulated gets, as
    // from a gateway whose device does not answer.
    bool absent_silent = false;
    unsigned absent_delay_ms = 0;
    // Faults of a gateway: close_after and stop_reading_after count the
    // requests of each connection, accept_limit the connections of the run.
    std::optional<unsigned long> close_after;
    std::optional<unsigned long> accept_limit;
    std::optional<unsigned long> stop_reading_after;

    bool help = false;
};

// Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

} // namespace sim
