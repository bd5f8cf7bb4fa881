// The RTU link: the one serial port of the scan and the Modbus exchanges on it.
//
// It owns the port descriptor, the line setup and the reply being collected.
// It prints only its own three messages ("Cannot open", "tcsetattr failed",
// "Unsupported baud rate"); what a probe ended in is returned to the caller.
#pragma once

#include "common/line_format.h"
#include "link/adapter.h"
#include "link/reply_collector.h"
#include "link/rtu_frame.h"
#include "net/endpoint.h"
#include "net/tcp_connect.h"

#include <cstdint>
#include <termios.h>

struct rtu_link {
    int port_fd = -1;
    const char* port_path = nullptr;
    // A serial line, or a gateway over TCP (its address kept for connecting
    // again, once, when the connection breaks).
    port_kind kind = port_kind::serial;
    gateway_addresses gateway = {};
    bool reconnected = false;
    std::uint16_t transaction = 0;      // of the last Modbus TCP request
    const char* open_failure = nullptr; // why a gateway could not be reached
    // The port's settings as another program left them, put back on close:
    // a console or a terminal opened by mistake must not be left raw.
    termios saved_settings = {};
    bool settings_saved = false;
    // The baud rate the line really runs at: a rate the port has no speed
    // code for runs it at 115200. Timing on the wire follows this one.
    int line_baud = 115200;
    reply_collector collector = {};
    // When the last exchange ended, on the monotonic clock (microseconds):
    // the deadline of a reply wait that ran out, otherwise the moment the
    // wait stopped. The pause after the probe counts from here.
    std::int64_t exchange_end_us = 0;
    // Every frame both ways on standard error (link/frame_trace.h), timed
    // from when the port was opened.
    bool tracing = false;
    std::int64_t opened_us = 0;
    // Why the last opening failed (errno), for whoever reports it again.
    int open_error = 0;
    // Whether the line may run above 115200 (rates given with --bauds).
    bool beyond_115200 = false;
    // Adapters: low latency, asked for when the port is opened and put
    // back when it is closed; the kernel's RS-485 mode when asked for.
    bool rs485 = false;
    adapter_state adapter = {};
};

enum class port_opening {
    opened,
    cannot_open,    // the link has said why
    in_use,         // another program holds the port's lock
    rs485_refused,  // the port has no RS-485 mode: open_error says why
    cannot_connect, // a gateway: open_failure says why
};

// Opens the port, takes its lock and sets its line. On failure leaves no
// port open; a port that cannot be opened or set up is reported here, one in
// use is left untouched for the caller to report.
// A path tcp://HOST[:PORT] or rtu-over-tcp://HOST:PORT connects to a gateway
// instead, within the larger of the timeout and a second.
port_opening open_port(rtu_link& link, const char* path, const line_format& line,
                       int timeout_ms = 1000);

// Sets another line on the open port and lets it settle for 50 ms. Returns
// false, silently and without the pause, when the port refuses the setting.
bool reconfigure_line(rtu_link& link, const line_format& line);

// One register read exchange with `address`. The wait for the reply ends at
// the timeout, unless a reply has begun by then: it is then given the time
// its announced length needs on the wire.
probe_result probe_address(rtu_link& link, int address, const register_query& query,
                           int timeout_ms);

// One exchange of any request (`length` bytes, its CRC included) whose reply
// the collector can frame, under the same rules as a probe. The reply stays
// in link.collector for its decoder. Once a stop has been asked for, nothing
// is sent: the outcome is write_failed with EINTR and no byte written.
probe_result exchange_request(rtu_link& link, const std::uint8_t* request, int length,
                              int timeout_ms);

// The Modbus silence of 3.5 characters after an exchange, in microseconds.
unsigned pause_after_probe_us(int baud);

// Keeps the line silent until pause_after_probe_us() at the line's baud has
// passed since the end of the last exchange.
void pause_after_probe(const rtu_link& link);

// Puts the port's own settings back and closes it, which releases the lock.
void close_port(rtu_link& link);

// A gateway whose connection broke is connected to again, once per port:
// false when that was done already or fails, or a stop has been asked for.
bool reconnect_port(rtu_link& link, int timeout_ms);
