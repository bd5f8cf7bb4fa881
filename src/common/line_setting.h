// One serial line setting: baud rate, data bits, parity letter and stop bits.
// The parity letter is kept exactly as the user typed it ('N', 'e', 'X', ...);
// only the line setup gives it a meaning, and every message shows it as typed.
#pragma once

struct line_setting {
    int baud;
    int data_bits;
    unsigned char parity;
    int stop_bits;
    // For a port reached over the network, where no line setting applies:
    // what messages show in its place ("tcp", "rtu-over-tcp"); null for a
    // serial line.
    const char* network = nullptr;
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
