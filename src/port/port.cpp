/*
 * Gives serial lines and network gateways one set of calls. Opening stores the kind in the port
 * and later calls branch on it, so open_port comes first; receiving alone reads either descriptor
 * the same way. What only a serial line has gets a fixed answer on a network port: its setting is
 * in force, its output is not stuck and it has no error counts.
 */
#include "port/port.h"

#include "common/signals.h"

#include <unistd.h>

// Each call goes to the kind's own unit; this is the one place that asks
// which kind a port is.

port_opening open_port(port& p, const char* path, const line_setting& line, int timeout_ms)
{
    p.path = path;
    p.kind = kind_of_port(path);
    // Filled in before the kind's own opening gets the port; set afterwards, these would overwrite
    // whatever it recorded.
    p.open_failure = nullptr;
    p.line_in_force = line;
    p.line_as_asked = true;
    if (p.kind == port_kind::serial)
        return open_serial_port(p, line);
    return open_tcp_port(p, line, timeout_ms);
}

line_change set_line(port& p, const line_setting& line)
{
    if (on_network(p))
        return line_change::in_force;
    return set_serial_line(p, line);
}

void close_port(port& p)
{
    // A negative descriptor means there is nothing to close.
    if (p.fd < 0)
        return;
    if (on_network(p))
        close_tcp_port(p);
    else
        close_serial_port(p);
}

bool reconnect_port(port& p, int timeout_ms)
{
    return on_network(p) && reconnect_tcp_port(p, timeout_ms);
}

bool on_network(const port& p)
{
    return p.kind != port_kind::serial;
}

send_end send_bytes(port& p, const std::uint8_t* bytes, int length, const deadline& until)
{
    if (on_network(p))
        return send_to_gateway(p, bytes, length, until);
    return send_to_serial(p, bytes, length, until);
}

int receive_bytes(port& p, std::uint8_t* into, int room)
{
    // The result is read's own: 0 at end of input, -1 with errno set on failure.
    return static_cast<int>(read(p.fd, into, static_cast<std::size_t>(room)));
}

void discard_input(port& p)
{
    if (on_network(p))
        discard_gateway_input(p);
    else
        discard_serial_input(p);
}

std::int64_t transmitted_by_us(port& p, int length)
{
    // No baud rate paces the bytes here, so they count as sent at the moment of asking, whatever
    // their length.
    if (on_network(p))
        return monotonic_us();
    return serial_transmitted_by_us(p, length);
}

bool output_stuck(port& p, const deadline& until)
{
    return !on_network(p) && serial_output_stuck(p, until);
}

bool count_line_errors(const port& p, line_errors& counted)
{
    return !on_network(p) && serial_line_errors(p, counted);
}
