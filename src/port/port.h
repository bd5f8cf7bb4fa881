// A port the scan talks through: a serial line (serial_port.h) or a gateway
// reached over TCP (tcp_port.h). This floor is the only one that opens,
// reads, writes and closes descriptors; above it a port is this struct and
// these calls, whatever its kind.
//
// Every write is bounded by a deadline, without blocking and without a
// timer; reads are left to the caller's wait (common/fd_wait.h), so that one
// loop can watch several ports.
#pragma once

#include "common/clock.h"
#include "common/line_setting.h"
#include "port/endpoint.h"
#include "port/serial_port.h"
#include "port/tcp_port.h"

#include <cstdint>

struct port_options {
    bool beyond_115200; // the line may run above 115200 (rates given with --bauds)
    bool rs485;         // the kernel's RS-485 mode, RTS driving the transceiver
};

struct port {
    int fd = -1;
    const char* path = nullptr;
    port_kind kind = port_kind::serial;
    port_options options = {};
    // The baud rate of the bus: a serial line's, or that of the bus behind a
    // transparent converter. Replies and silences are timed by it.
    int line_baud = 115200;
    // The setting the port runs at after the last change, read back: the
    // one asked, or what a driver that took only part of it made of it.
    line_setting line_in_force = {};
    bool line_as_asked = true;          // the last change was taken whole
    std::int64_t opened_us = 0;         // on the monotonic clock
    int open_error = 0;                 // errno of the last failed opening
    const char* open_failure = nullptr; // why a gateway could not be reached
    serial_state serial = {};           // a serial line's own
    tcp_state tcp = {};                 // a gateway's own
};

enum class port_opening {
    opened,
    cannot_open,    // said why already
    in_use,         // another program holds the port's lock
    rs485_refused,  // the port has no RS-485 mode: open_error says why
    cannot_connect, // a gateway: open_failure says why
};

// Opens the port `path` names, takes its lock and sets `line`; a gateway
// (tcp://HOST[:PORT], rtu-over-tcp://HOST:PORT) is connected to within the
// larger of the timeout and a second. On failure no port is left open. A
// serial port opened at another setting than `line` (its driver took part
// of it) is open all the same: line_as_asked says so, line_in_force what it
// runs at.
port_opening open_port(port& p, const char* path, const line_setting& line, int timeout_ms = 1000);

// What a change of line came to.
enum class line_change {
    in_force,      // the port runs at the setting asked
    refused,       // the port refused it, silently
    other_setting, // the port took part of it: line_in_force says what
};

// Sets another line on an open serial port and lets it settle when it took
// it; a setting that changes only the framing changes nothing on the port.
// A gateway has no line to set.
line_change set_line(port& p, const line_setting& line);

// Puts a serial port's own settings back, and closes the port (which
// releases its lock).
void close_port(port& p);

// Connects a gateway whose connection broke again, once per port: false
// when that was done already, fails, or a stop has been asked for. The
// exchange's ask() calls it, and asks again; nothing above it does.
bool reconnect_port(port& p, int timeout_ms);

// Whether the port is reached over the network.
bool on_network(const port& p);

// How a bounded send ended.
struct send_end {
    bool whole;           // every byte went out (a serial port: into its queue)
    int written;          // the bytes of a write cut short, or -1 when none went
    int error;            // errno; ETIMEDOUT at the deadline, EINTR after a stop
    bool connection_lost; // a gateway closed or reset the connection
};

// Sends `length` bytes by `until`, without blocking past it.
send_end send_bytes(port& p, const std::uint8_t* bytes, int length, const deadline& until);

// Reads what has arrived, up to `room` bytes, without waiting: the count,
// 0 when the other end hung up, or -1 with errno set.
int receive_bytes(port& p, std::uint8_t* into, int room);

// Whether a failed read or send means the gateway closed or reset the
// connection: nothing more comes on it.
bool connection_broken(int error);

// Bytes left from an earlier exchange go, so that they never count for the
// next one.
void discard_input(port& p);

// When the bytes sent last will have left a serial port's transmitter, as
// far as the port tells: now, plus the time on the wire of what it still
// holds. A gateway takes its bytes at once.
std::int64_t transmitted_by_us(port& p, int length);

// Whether a request is still stuck in a serial port's output (a port whose
// output another program suspended, an adapter that stopped draining) at
// `until`; waits for it to leave until then, and flushes it if it did not:
// it must not go out late, in the middle of another exchange.
bool output_stuck(port& p, const deadline& until);

// What a UART counts of bytes spoilt on the line since it was opened.
struct line_errors {
    int framing; // a stop bit missing: most often a wrong baud rate
    int parity;  // a wrong parity bit: most often a wrong format
};

// The line errors the port's driver has counted; false where it counts none
// (a pseudo-terminal, many USB adapters, a gateway).
bool count_line_errors(const port& p, line_errors& counted);
