// Traffic that is not ours on the line: what a scanner hears on a port
// wired to a GPS receiver, a modem, a booting ESP module, a Modbus bus
// driven by another master, a plain text console, or garbage.
#pragma once

#include "frame.hpp"
#include "options.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace sim {

class Chatter {
public:
    Chatter(ChatterKind kind, std::uint32_t seed);

    // One unit (a line, a frame, a burst), always written whole and starting
    // at its own first byte, so a listener can recognise it.
    Bytes next();

private:
    unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    Bytes nmea();
    Bytes at();
    Bytes esp();
    Bytes modbus();
    Bytes text();
    Bytes binary();

    ChatterKind kind_;
    std::mt19937 rng_;
    unsigned step_ = 0;
};

// The text kind must not be mistaken for the line-based kinds: none of their
// telltale substrings or line starts may appear.
bool plain_text_line(std::string_view line);

// True when some prefix of at least 4 bytes ends in the CRC of what precedes
// it, i.e. the bytes could be taken for a Modbus frame.
bool starts_with_modbus_frame(const Bytes& bytes);

} // namespace sim
