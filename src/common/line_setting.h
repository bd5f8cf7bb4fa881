// One serial line setting: baud rate, data bits, parity letter and stop bits.
// The parity letter is kept exactly as the user typed it ('N', 'e', 'X', ...);
// only the line setup gives it a meaning, and every message shows it as typed.
#pragma once

// How frames are written on the line: Modbus RTU (binary, bounded by
// silences, a CRC) or Modbus ASCII (hex digits between ':' and CR LF, an
// LRC). A port reached over the network keeps its own framing and shows it
// in `network`.
enum class line_framing : unsigned char { rtu, ascii };

struct line_setting {
    int baud;
    int data_bits;
    unsigned char parity;
    int stop_bits;
    // For a port reached over the network, where no line setting applies:
    // what messages show in its place ("tcp", "rtu-over-tcp"); null for a
    // serial line.
    const char* network = nullptr;
    line_framing framing = line_framing::rtu;
    // The run named its framings (--framing): the settings of a run that
    // did not are shown as they always were, without a word on framing.
    bool framing_named = false;
};

// Every message shows a line setting as "%d-%c%c%c": 9600-8E1. These give the
// three characters after the baud.
constexpr int data_bits_char(const line_setting& line)
{
    return '0' + line.data_bits;
}
constexpr int parity_char(const line_setting& line)
{
    return line.parity;
}
constexpr int stop_bits_char(const line_setting& line)
{
    return '0' + line.stop_bits;
}
