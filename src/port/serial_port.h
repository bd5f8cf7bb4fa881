// The serial kind of port: opening without waiting for modem lines, the
// advisory lock, the line setting (termios_line.h), the adapter's low
// latency and RS-485 mode, and the port's own settings put back on close.
// Writes never block: the descriptor stays non-blocking, and a write that
// cannot go out waits for room until its deadline.
#pragma once

#include "common/clock.h"
#include "common/line_setting.h"
#include "port/adapter.h"

#include <cstdint>
#include <termios.h>

struct serial_state {
    // The port's settings as another program left them, put back on close:
    // a console or a terminal opened by mistake must not be left raw.
    termios saved;
    bool saved_ok;
    int saved_slot = -1; // in the table a quick exit puts back (saved_settings.h)
    adapter_state adapter;
    bool no_line_status; // the driver has no line status register to read
};

struct port;
enum class port_opening;
enum class line_change;
struct send_end;
struct line_errors;

port_opening open_serial_port(port& p, const line_setting& line);
line_change set_serial_line(port& p, const line_setting& line);
void close_serial_port(port& p);
send_end send_to_serial(port& p, const std::uint8_t* bytes, int length, const deadline& until);
void discard_serial_input(port& p);
std::int64_t serial_transmitted_by_us(port& p, int length);
bool serial_output_stuck(port& p, const deadline& until);
bool serial_line_errors(const port& p, line_errors& counted);
