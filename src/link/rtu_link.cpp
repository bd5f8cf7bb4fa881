#include "link/rtu_link.h"

#include "common/clock.h"
#include "common/fd_wait.h"
#include "common/signals.h"
#include "link/frame_trace.h"
#include "link/speed.h"
#include "net/mbap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr long settle_after_change_us = 50000;

tcflag_t control_flags(const line_format& line)
{
    tcflag_t flags = CREAD | CLOCAL; // receiver on; no modem lines to wait for
    flags |= line.data_bits == 7 ? CS7 : CS8;
    if (line.parity == 'E' || line.parity == 'e')
        flags |= PARENB;
    else if (line.parity == 'O' || line.parity == 'o')
        flags |= PARENB | PARODD;
    if (line.stop_bits == 2)
        flags |= CSTOPB;
    return flags;
}

// Builds the whole terminal setting from nothing, so no earlier owner of the
// port leaves a flag behind, and applies it at once.
bool apply_line_format(int fd, const line_format& line, bool beyond_115200)
{
    termios settings;
    std::memset(&settings, 0, sizeof settings);
    settings.c_cflag = control_flags(line);
    const speed_t speed = baud_to_speed(line.baud, beyond_115200);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    // Raw bytes both ways: no input or output processing, no canonical mode,
    // no echo, no signal characters and no flow control. A read returns what
    // has arrived without waiting for more; the reply wait does the waiting.
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    tcflush(fd, TCIOFLUSH);
    return tcsetattr(fd, TCSANOW, &settings) >= 0;
}

// The rate the line runs at once `line` is set: baud_to_speed() runs a rate
// it has no code for at 115200.
int effective_baud(const rtu_link& link, const line_format& line)
{
    return speed_code(line.baud, link.beyond_115200) != B0 ? line.baud : 115200;
}

void make_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Time on the wire, at 11 bits a character (start, 8 data, parity or a
// second stop bit, stop).
std::int64_t characters_us(int baud, int characters)
{
    return static_cast<std::int64_t>(characters) * 11 * 1000000 / baud;
}

// Reaching a gateway, its name looked up and the connection made, may take
// the timeout, and never less than a second.
deadline connect_deadline(int timeout_ms)
{
    return deadline_after_ms(timeout_ms > 1000 ? timeout_ms : 1000);
}

// A request must have left the port by the timeout plus its own time on the
// wire, and never sooner than 100 ms: a port whose output another program
// suspended, or an adapter that stopped draining, must not hold the scan.
constexpr std::int64_t least_send_us = 100000;

deadline send_deadline(const rtu_link& link, int length, int timeout_ms)
{
    std::int64_t limit =
        static_cast<std::int64_t>(timeout_ms) * 1000 + characters_us(link.line_baud, length);
    if (limit < least_send_us)
        limit = least_send_us;
    return deadline{monotonic_us() + limit};
}

// An interrupted call is tried again while its deadline lasts, unless a stop
// was asked for.
bool try_again(const deadline& until)
{
    return errno == EINTR && remaining_us(until) > 0 && !stop_requested();
}

// Sends the request whole, then waits until it has left the port, so the
// reply timeout counts from the end of transmission; both within the send
// deadline. Fills the write fields of `result` and returns false when the
// request did not go out whole.
bool send_request(const rtu_link& link, const std::uint8_t* request, int length, int timeout_ms,
                  probe_result& result)
{
    const deadline until = send_deadline(link, length, timeout_ms);
    arm_wakeup(until);
    ssize_t written;
    int write_errno;
    do {
        written = write(link.port_fd, request, static_cast<std::size_t>(length));
        write_errno = errno;
    } while (written < 0 && try_again(until));
    bool drained = true;
    if (written > 0) {
        while (tcdrain(link.port_fd) != 0 && errno == EINTR) {
            if (!try_again(until)) {
                drained = false;
                break;
            }
        }
    }
    disarm_wakeup();
    if (written == length && drained)
        return true;
    result.outcome = probe_outcome::write_failed;
    result.bytes_written = static_cast<int>(written);
    result.error_number = written < 0 ? write_errno : 0;
    if (written < 0 && write_errno == EINTR && !stop_requested())
        result.error_number = ETIMEDOUT;
    if (written == length) {
        // Stuck in the output queue: it must not go out late, in the middle
        // of another exchange.
        tcflush(link.port_fd, TCOFLUSH);
        result.bytes_written = -1;
        result.error_number = stop_requested() ? EINTR : ETIMEDOUT;
    }
    return false;
}

// A reply that has begun by the deadline is given the time its announced
// length takes on the wire, the 3.5-character silence that ends it, and
// what a USB adapter may hold bytes back for. A gap between bytes does not
// end it: adapters deliver in bursts several milliseconds apart.
constexpr std::int64_t adapter_latency_us = 20000;

deadline reply_deadline(const rtu_link& link, const deadline& timeout)
{
    const reply_collector& c = link.collector;
    if (c.frame_start < 0 || frame_begun_us(c) > timeout.end_us)
        return timeout;
    const std::int64_t end = frame_begun_us(c) + characters_us(link.line_baud, c.frame_length)
                             + pause_after_probe_us(link.line_baud) + adapter_latency_us;
    return deadline{end > timeout.end_us ? end : timeout.end_us};
}

// How long a whole reply that may yet be something else (the adapter's echo
// of the request, cut before its last byte) waits for a byte behind it.
std::int64_t grace_us(int baud)
{
    const std::int64_t silence = pause_after_probe_us(baud);
    return silence > adapter_latency_us ? silence : adapter_latency_us;
}

enum class collection { done, failed, lost };

bool on_network(const rtu_link& link)
{
    return link.kind != port_kind::serial;
}

// A connection that a gateway closed or reset: nothing more comes on it.
bool connection_broken(int error)
{
    return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ECONNABORTED;
}

// Collects the reply until it is whole, the deadline passes or the line
// hangs up. Sets link.exchange_end_us.
collection collect_reply(rtu_link& link, const std::uint8_t* request, int length, int timeout_ms)
{
    reply_collector& c = link.collector;
    begin_collecting(c, request, length);
    const deadline timeout = deadline_after_ms(timeout_ms);
    // With a zero or negative timeout the deadline lies before the end of
    // transmission; the line has only been silent since the latter.
    const std::int64_t transmitted_us = monotonic_us();
    const auto ended_now = [&link](collection result) {
        link.exchange_end_us = monotonic_us();
        return result;
    };
    std::int64_t grace_end_us = 0;
    for (;;) {
        deadline until = reply_deadline(link, timeout);
        if (c.state == reply_state::held_back && grace_end_us < until.end_us)
            until.end_us = grace_end_us;
        const int ready = wait_readable(link.port_fd, until);
        if (ready < 0) {
            if (errno != EINTR)
                return ended_now(collection::failed);
            if (stop_requested())
                return ended_now(collection::done); // what came so far is all there is
            continue;                               // the deadline stays where it was
        }
        if (ready == 0) {
            // Nothing came after the last byte up to the deadline, so the
            // pause counts from the deadline, not from the wake-up that
            // follows it some time later.
            link.exchange_end_us = until.end_us > transmitted_us ? until.end_us : transmitted_us;
            return collection::done;
        }
        std::uint8_t chunk[reply_capacity];
        const int room = bytes_wanted(c);
        if (room == 0)
            return ended_now(collection::done);
        const ssize_t got = read(link.port_fd, chunk, static_cast<std::size_t>(room));
        if (got < 0) {
            if (stop_requested())
                return ended_now(collection::done);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (on_network(link) && connection_broken(errno))
                return ended_now(collection::lost);
            return ended_now(collection::failed);
        }
        if (got == 0) // hung up: nothing more will come
            return ended_now(on_network(link) ? collection::lost : collection::done);
        const std::int64_t now = monotonic_us();
        if (link.tracing)
            trace_bytes(link, "<<", chunk, static_cast<int>(got));
        const reply_state state = take_bytes(c, chunk, static_cast<int>(got), now);
        // Stop at the reply's end rather than at the timeout: an answering
        // slave then costs its reply time, not the whole wait.
        if (state == reply_state::complete || state == reply_state::overflowing)
            return ended_now(collection::done);
        if (state == reply_state::held_back)
            grace_end_us = now + grace_us(link.line_baud);
    }
}

// Bytes left from an earlier exchange go, so that they never count for
// this one: a serial port flushes them, a socket has them read away.
void discard_input(const rtu_link& link)
{
    if (!on_network(link)) {
        tcflush(link.port_fd, TCIOFLUSH);
        return;
    }
    std::uint8_t scrap[reply_capacity];
    for (int reads = 0; reads < 64; ++reads)
        if (recv(link.port_fd, scrap, sizeof scrap, MSG_DONTWAIT) <= 0)
            break;
}

// Waits for the socket to take more bytes; an interrupted wait goes on
// unless a stop was asked for.
bool writable_again(int fd, const deadline& until)
{
    for (;;) {
        const int ready = wait_writable(fd, until);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR || stop_requested())
            return false;
    }
}

// Sends the request to a gateway within the send deadline. A gateway that
// stopped reading fails the write with ETIMEDOUT; one that closed the
// connection loses it.
bool send_to_gateway(const rtu_link& link, const std::uint8_t* request, int length, int timeout_ms,
                     probe_result& result)
{
    const deadline until = send_deadline(link, length, timeout_ms);
    int sent = 0;
    while (sent < length) {
        const ssize_t n =
            send(link.port_fd, request + sent, static_cast<std::size_t>(length - sent),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        const int error = errno;
        if (n < 0 && (error == EAGAIN || error == EINTR) && writable_again(link.port_fd, until))
            continue;
        result.bytes_written = -1;
        if (n < 0 && connection_broken(error)) {
            result.outcome = probe_outcome::connection_lost;
            return false;
        }
        result.outcome = probe_outcome::write_failed;
        result.error_number = n < 0 && error != EAGAIN && error != EINTR ? error : ETIMEDOUT;
        if (stop_requested())
            result.error_number = EINTR;
        return false;
    }
    return true;
}

// One exchange through a Modbus TCP gateway: the request in its MBAP frame;
// frames that answer another request are passed over; the reply, put back
// into its RTU form, is judged by the collector like any other. Sets
// `unframeable` when the stream could not be framed.
probe_result exchange_over_modbus_tcp(rtu_link& link, const std::uint8_t* request, int length,
                                      int timeout_ms, bool& unframeable)
{
    unframeable = false;
    probe_result result{};
    discard_input(link);
    std::uint8_t frame[reply_capacity + 8];
    const std::uint16_t transaction = ++link.transaction;
    const int frame_length = wrap_in_mbap(transaction, request, length, frame);
    if (link.tracing)
        trace_bytes(link, ">>", frame, frame_length);
    if (!send_to_gateway(link, frame, frame_length, timeout_ms, result)) {
        link.exchange_end_us = monotonic_us();
        return result;
    }
    reply_collector& c = link.collector;
    begin_collecting(c, request, length);
    const deadline until = deadline_after_ms(timeout_ms);
    std::uint8_t stream[2 * reply_capacity];
    int held = 0;
    int received = 0;
    mbap_scan refused{mbap_state::incomplete, 0, mbap_fault::none, 0};
    for (;;) {
        const mbap_scan scan = scan_mbap(stream, held, transaction, request[0], request[1]);
        if (scan.fault != mbap_fault::none)
            refused = scan;
        if (scan.state == mbap_state::reply) {
            std::uint8_t rtu[reply_capacity + 8];
            const int rtu_length = unwrap_from_mbap(stream, scan.length, rtu);
            take_bytes(c, rtu, rtu_length, monotonic_us());
            break;
        }
        if (scan.state == mbap_state::other) { // a late reply to an earlier request
            held -= scan.length;
            std::memmove(stream, stream + scan.length, static_cast<std::size_t>(held));
            continue;
        }
        unframeable = scan.state == mbap_state::broken;
        if (unframeable || held == static_cast<int>(sizeof stream))
            break;
        const int ready = wait_readable(link.port_fd, until);
        if (ready < 0 && errno == EINTR && !stop_requested())
            continue;
        if (ready <= 0)
            break;
        const ssize_t got =
            recv(link.port_fd, stream + held, sizeof stream - static_cast<std::size_t>(held), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN) && !stop_requested())
            continue;
        if (got == 0 || (got < 0 && connection_broken(errno))) {
            result.outcome = probe_outcome::connection_lost;
            link.exchange_end_us = monotonic_us();
            return result;
        }
        if (got < 0)
            break;
        if (link.tracing)
            trace_bytes(link, "<<", stream + held, static_cast<int>(got));
        held += static_cast<int>(got);
        received += static_cast<int>(got);
    }
    link.exchange_end_us = monotonic_us();
    finish_collecting(c, result);
    if (result.outcome == probe_outcome::silent && received > 0) {
        result.outcome = probe_outcome::invalid_reply;
        result.bytes_received = received;
    }
    if (link.tracing) {
        trace_mbap_refusal(link, refused);
        trace_verdict(link, result);
    }
    return result;
}

// What an exchange asked for after a stop ends in: nothing went out, as
// after a write that a signal cut short before its first byte.
probe_result nothing_sent_after_stop()
{
    probe_result result{};
    result.outcome = probe_outcome::write_failed;
    result.bytes_written = -1;
    result.error_number = EINTR;
    return result;
}

// A stream that can no longer be framed (the cut end of a late reply to an
// earlier request before this one's, say) has lost every frame behind it,
// the unit's reply among them. The connection is dropped and made again,
// once per port, and the unit asked again on the new one; when that was
// done already, the exchange ends as a reply not accepted.
probe_result ask_over_modbus_tcp(rtu_link& link, const std::uint8_t* request, int length,
                                 int timeout_ms)
{
    probe_result lost{};
    lost.outcome = probe_outcome::connection_lost;
    if (link.port_fd < 0) // connecting again failed: nothing more can be asked
        return lost;
    bool unframeable = false;
    const probe_result result =
        exchange_over_modbus_tcp(link, request, length, timeout_ms, unframeable);
    if (!unframeable || stop_requested() || link.reconnected)
        return result;
    if (!reconnect_port(link, timeout_ms) || stop_requested())
        return lost;
    return exchange_over_modbus_tcp(link, request, length, timeout_ms, unframeable);
}

// The bus behind a transparent converter runs at the baud given for the
// port (-b), which times a reply that has begun and the silence between
// requests, as on a serial line; a Modbus TCP gateway frames its replies
// itself, and keeps the silence of a fast line.
int bus_baud(const rtu_link& link, const line_format& line)
{
    if (link.kind != port_kind::rtu_over_tcp)
        return 115200;
    baud_to_speed(line.baud, link.beyond_115200); // says so when the rate is not one of ours
    return effective_baud(link, line);
}

port_opening open_gateway(rtu_link& link, const char* path, const line_format& line, int timeout_ms)
{
    link.kind = kind_of_port(path);
    link.reconnected = false;
    link.open_failure = nullptr;
    network_endpoint endpoint{};
    const deadline until = connect_deadline(timeout_ms);
    if (!read_endpoint(path, endpoint, link.open_failure)
        || !resolve_gateway(endpoint, link.gateway, until, link.open_failure))
        return port_opening::cannot_connect;
    const int fd = connect_gateway(link.gateway, until);
    if (fd < 0) {
        link.open_failure = std::strerror(errno);
        return port_opening::cannot_connect;
    }
    link.port_fd = fd;
    link.line_baud = bus_baud(link, line);
    link.opened_us = monotonic_us();
    return port_opening::opened;
}

} // namespace

port_opening open_port(rtu_link& link, const char* path, const line_format& line, int timeout_ms)
{
    link.port_path = path;
    link.kind = port_kind::serial;
    if (kind_of_port(path) != port_kind::serial)
        return open_gateway(link, path, line, timeout_ms);
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        link.open_error = errno;
        std::fprintf(stderr, "Cannot open %s: %s\n", path, std::strerror(errno));
        return port_opening::cannot_open;
    }
    // Two masters on one bus corrupt each other's traffic. The lock is
    // advisory: a program that holds it (a poller, a terminal program that
    // asks for it) keeps the port, and its settings are not touched.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        return port_opening::in_use;
    }
    link.settings_saved = tcgetattr(fd, &link.saved_settings) == 0;
    if (!apply_line_format(fd, line, link.beyond_115200)) {
        link.open_error = errno;
        std::fprintf(stderr, "tcsetattr failed: %s\n", std::strerror(errno));
        if (link.settings_saved)
            tcsetattr(fd, TCSANOW, &link.saved_settings);
        close(fd);
        return port_opening::cannot_open;
    }
    // Opened non-blocking so that a modem line cannot hold up the open; from
    // here on writes block until the request is out (or its deadline).
    make_blocking(fd);
    link.port_fd = fd;
    link.line_baud = effective_baud(link, line);
    link.opened_us = monotonic_us();
    ask_low_latency(fd, link.adapter);
    if (link.rs485) {
        const int refused = switch_rs485_on(fd, link.adapter);
        if (refused != 0) {
            close_port(link);
            link.open_error = refused;
            return port_opening::rs485_refused;
        }
    }
    return port_opening::opened;
}

bool reconfigure_line(rtu_link& link, const line_format& line)
{
    if (on_network(link))
        return true; // no line to set
    if (!apply_line_format(link.port_fd, line, link.beyond_115200))
        return false;
    link.line_baud = effective_baud(link, line);
    sleep_us(settle_after_change_us);
    return true;
}

probe_result exchange_request(rtu_link& link, const std::uint8_t* request, int length,
                              int timeout_ms)
{
    // Every request of every kind passes here: once a stop has been asked
    // for, not a byte more goes out.
    if (stop_requested())
        return nothing_sent_after_stop();
    if (link.kind == port_kind::modbus_tcp)
        return ask_over_modbus_tcp(link, request, length, timeout_ms);
    probe_result result{};
    // A late reply to the previous exchange may still sit in the input; it
    // must never be read as this one's.
    discard_input(link);
    if (link.tracing)
        trace_bytes(link, ">>", request, length);
    const bool sent = on_network(link) ? send_to_gateway(link, request, length, timeout_ms, result)
                                       : send_request(link, request, length, timeout_ms, result);
    if (!sent) {
        link.exchange_end_us = monotonic_us();
        return result;
    }
    switch (collect_reply(link, request, length, timeout_ms)) {
    case collection::done: break;
    case collection::failed: result.outcome = probe_outcome::read_failed; return result;
    case collection::lost: result.outcome = probe_outcome::connection_lost; return result;
    }
    finish_collecting(link.collector, result);
    if (link.tracing)
        trace_verdict(link, result);
    return result;
}

probe_result probe_address(rtu_link& link, int address, const register_query& query, int timeout_ms)
{
    std::uint8_t request[request_size];
    build_read_request(address, query, request);
    return exchange_request(link, request, static_cast<int>(request_size), timeout_ms);
}

unsigned pause_after_probe_us(int baud)
{
    // 3.5 characters of 11 bits; fast lines use the fixed 1.75 ms rounded up
    // to 2 ms that Modbus prescribes above 19200 baud. A baud of 0 or less
    // (an unsupported value from the command line; the line then runs at
    // 115200) takes the fast-line pause rather than dividing by it.
    if (baud > 19200 || baud <= 0)
        return 2000;
    return static_cast<unsigned>(38500000 / baud);
}

void pause_after_probe(const rtu_link& link)
{
    // Modbus TCP has no shared line to keep silent, and no request follows
    // a stop.
    if (link.kind == port_kind::modbus_tcp || stop_requested())
        return;
    // Counted from the end of the exchange rather than from now: the line
    // has been silent since then, and the time it took this process to get
    // here (a wake-up after the deadline, printing) would otherwise be added
    // to every address.
    sleep_until(deadline{link.exchange_end_us + pause_after_probe_us(link.line_baud)});
}

void close_port(rtu_link& link)
{
    if (link.port_fd < 0)
        return;
    if (on_network(link)) {
        close(link.port_fd);
        link.port_fd = -1;
        return;
    }
    restore_adapter(link.port_fd, link.adapter);
    if (link.settings_saved)
        tcsetattr(link.port_fd, TCSANOW, &link.saved_settings);
    close(link.port_fd);
    link.port_fd = -1;
    link.settings_saved = false;
}

bool reconnect_port(rtu_link& link, int timeout_ms)
{
    if (!on_network(link) || link.reconnected || stop_requested())
        return false;
    link.reconnected = true;
    close(link.port_fd);
    link.port_fd = connect_gateway(link.gateway, connect_deadline(timeout_ms));
    return link.port_fd >= 0;
}
