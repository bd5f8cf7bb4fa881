#include "exchange/exchange.h"

#include "common/fd_wait.h"
#include "common/signals.h"
#include "modbus/rtu_timing.h"
#include "report/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A request must have left the port by the timeout plus its own time on the
// wire, and never sooner than 100 ms: a port whose output another program
// suspended, or an adapter that stopped draining, must not hold the scan.
constexpr std::int64_t least_send_us = 100000;

// A reply wait this long or longer ends on its own, and the silence after
// it is slept apart, to an end counted from the wait's deadline: a long
// wait wakes late (poll's slack is a thousandth of its length, and a
// processor idle that long wakes slower), and the silence absorbs that
// lateness. A shorter wait goes on through the silence in one wake-up,
// which costs less than the lateness it would absorb. Measured on a pty
// over 247 silent addresses: at 5 ms, 1.03 of the floor in one wait, 1.05
// in two; at 20 ms, 1.014 in one, 1.008 in two.
constexpr std::int64_t split_wait_us = 10000;

// What a USB adapter may hold received bytes back for: a reply that has
// begun is given it on top of its time on the wire. A gap between bytes
// does not end a reply: adapters deliver in bursts milliseconds apart.
constexpr std::int64_t adapter_latency_us = 20000;

bool framed_by_mbap(const port& p)
{
    return p.kind == port_kind::modbus_tcp;
}

bool framed_in_ascii(const port& p)
{
    return p.line_in_force.framing == line_framing::ascii;
}

// The port's interface in the capture file, for the framing its line is set
// to.
int capture_interface_of(const exchange& x, const port& p)
{
    return capture_interface(*x.capture, x.capture_port, p.line_in_force.framing);
}

// How long a whole reply that may yet be something else (the adapter's echo
// of the request, cut before its last byte) waits for a byte behind it.
std::int64_t grace_us(int baud)
{
    const std::int64_t silence = silence_us(baud);
    return silence > adapter_latency_us ? silence : adapter_latency_us;
}

void trace_exchange_bytes(const exchange& x, const port& p, const char* direction,
                          const std::uint8_t* bytes, int count)
{
    if (!x.tracing)
        return;
    const trace_origin from{p.opened_us, x.trace_port};
    if (framed_in_ascii(p))
        trace_characters(from, direction, bytes, count);
    else
        trace_bytes(from, direction, bytes, count);
}

// The request as it left: Modbus TCP's in RTU form, since a capture's
// reader decodes RTU, the others as they went; of a serial write cut short,
// the bytes that went out. `at_us` is when the write began.
void capture_request(const exchange& x, const port& p, const std::uint8_t* request, int length,
                     const std::uint8_t* frame, int frame_length, const send_end& sent,
                     std::int64_t at_us)
{
    if (x.capture == nullptr)
        return;
    if (framed_by_mbap(p)) {
        if (sent.whole)
            capture_frame(*x.capture, capture_interface_of(x, p), request, length, at_us);
        return;
    }
    const int went = sent.whole ? frame_length : sent.written;
    if (went > 0)
        capture_frame(*x.capture, capture_interface_of(x, p), frame, went, at_us);
}

// What the exchange received, once it is over: the echo, stray bytes and
// the reply as frames of their own, each at the time its first byte came,
// so that a reader decodes each as the frame it is. Modbus ASCII's pieces
// went to the file as they were cut.
void capture_received(const exchange& x, const port& p)
{
    if (x.capture == nullptr || framed_in_ascii(p))
        return;
    const reply_collector& c = x.collector;
    received_part parts[max_received_parts];
    const int count = received_parts(c, parts);
    for (int i = 0; i < count; ++i)
        capture_frame(*x.capture, capture_interface_of(x, p), c.received_bytes + parts[i].from,
                      parts[i].length, c.received_us[parts[i].from]);
}

// Modbus ASCII: the end of the exchange ends a frame still open, which is
// then none; it goes to the trace and the capture as what came.
void give_up_open_frame(exchange& x, const port& p)
{
    if (!framed_in_ascii(p))
        return;
    end_open_frame(x.ascii);
    ascii_piece piece;
    while (next_ascii_piece(x.ascii, piece)) {
        if (x.capture != nullptr)
            capture_frame(*x.capture, capture_interface_of(x, p), piece.bytes, piece.length,
                          piece.at_us);
        if (x.tracing && !piece.frame)
            trace_no_ascii_frame(trace_origin{p.opened_us, x.trace_port}, piece.length,
                                 piece.lrc_failure);
    }
}

void end_now(exchange& x, const port& p, exchange_outcome outcome)
{
    give_up_open_frame(x, p);
    capture_received(x, p);
    x.result.outcome = outcome;
    x.ended_us = monotonic_us();
    x.over = true;
}

// The exchange ends with what came: the collector's verdict, unless the
// request never left the port.
void finish(exchange& x, port& p, std::int64_t ended_us)
{
    give_up_open_frame(x, p);
    capture_received(x, p);
    x.ended_us = ended_us;
    x.over = true;
    if (output_stuck(p, x.sent_by)) {
        x.result.outcome = exchange_outcome::write_failed;
        x.result.bytes_written = -1;
        x.result.error_number = stop_requested() ? EINTR : ETIMEDOUT;
        return;
    }
    finish_collecting(x.collector, x.result);
    if (x.result.outcome == exchange_outcome::silent && x.received > 0) {
        // An MBAP stream that brought frames, or ASCII characters, none of
        // them the reply.
        x.result.outcome = exchange_outcome::invalid_reply;
        x.result.bytes_received = x.received;
    }
    // What came in ASCII is characters, whether frames were among them or
    // not: the collector saw only the frames' RTU form.
    if (framed_in_ascii(p))
        x.result.bytes_received = x.received;
    if (x.tracing) {
        const trace_origin from{p.opened_us, x.trace_port};
        trace_mbap_refusal(from, x.refused);
        trace_verdict(from, x.collector, x.result);
    }
}

// Frames what the gateway sent so far: the reply goes to the collector in
// its RTU form; a late reply to an earlier request is dropped.
void frame_mbap_stream(exchange& x, port& p)
{
    const std::uint8_t* request = x.collector.request;
    for (;;) {
        const mbap_scan scan = scan_mbap(x.stream, x.held, x.transaction, request[0], request[1]);
        if (scan.fault != mbap_fault::none)
            x.refused = scan;
        switch (scan.state) {
        case mbap_state::reply: {
            std::uint8_t rtu[reply_capacity + 8];
            const int length = unwrap_from_mbap(x.stream, scan.length, rtu);
            take_bytes(x.collector, rtu, length, monotonic_us());
            finish(x, p, monotonic_us());
            return;
        }
        case mbap_state::other:
            x.held -= scan.length;
            std::memmove(x.stream, x.stream + scan.length, static_cast<std::size_t>(x.held));
            continue;
        case mbap_state::broken:
            x.unframeable = true;
            finish(x, p, monotonic_us());
            return;
        case mbap_state::incomplete:
            if (x.held == static_cast<int>(sizeof x.stream))
                finish(x, p, monotonic_us());
            return;
        }
    }
}

void take_rtu_bytes(exchange& x, port& p, const std::uint8_t* bytes, int count)
{
    const std::int64_t now = monotonic_us();
    const reply_state state = take_bytes(x.collector, bytes, count, now);
    // Stop at the reply's end rather than at the timeout: an answering
    // slave then costs its reply time, not the whole wait.
    if (state == reply_state::complete || state == reply_state::overflowing)
        finish(x, p, now);
    else if (state == reply_state::held_back)
        x.grace_end_us = now + grace_us(p.line_baud);
}

// Hands the ASCII frames cut so far to the collector, in RTU form; the
// characters that form none go only to the trace and the capture.
void take_ascii_pieces(exchange& x, port& p)
{
    ascii_piece piece;
    while (next_ascii_piece(x.ascii, piece)) {
        if (x.capture != nullptr)
            capture_frame(*x.capture, capture_interface_of(x, p), piece.bytes, piece.length,
                          piece.at_us);
        if (!piece.frame) {
            if (x.tracing)
                trace_no_ascii_frame(trace_origin{p.opened_us, x.trace_port}, piece.length,
                                     piece.lrc_failure);
            continue;
        }
        const std::int64_t now = monotonic_us();
        const reply_state state = take_frame(x.collector, piece.rtu, piece.rtu_length, now);
        if (state == reply_state::complete || state == reply_state::overflowing) {
            finish(x, p, now);
            return;
        }
    }
}

void take_ascii_characters(exchange& x, port& p, const std::uint8_t* bytes, int count)
{
    x.received += count;
    split_ascii_bytes(x.ascii, bytes, count, monotonic_us());
    take_ascii_pieces(x, p);
}

void reset(exchange& x)
{
    x.result = exchange_result{};
    x.over = false;
    x.unframeable = false;
    x.grace_end_us = 0;
    x.held = 0;
    x.received = 0;
    x.refused = mbap_scan{mbap_state::incomplete, 0, mbap_fault::none, 0};
}

// Sends the request; the exchange may end there.
void start_exchange(exchange& x, port& p, const std::uint8_t* request, int length, int timeout_ms)
{
    reset(x);
    begin_collecting(x.collector, request, length);
    // Every request of every kind passes here: once a stop has been asked
    // for, not a byte more goes out.
    if (stop_requested()) {
        x.result.bytes_written = -1;
        x.result.error_number = EINTR;
        end_now(x, p, exchange_outcome::write_failed);
        return;
    }
    if (p.fd < 0) { // a gateway that could not be reached again
        end_now(x, p, exchange_outcome::connection_lost);
        return;
    }
    // A late reply to the previous exchange may still wait to be read; it
    // must never be taken for this one's.
    discard_input(p);
    std::uint8_t framed[reply_capacity + 8];
    const std::uint8_t* frame = request;
    int frame_length = length;
    if (framed_by_mbap(p)) {
        frame_length = wrap_in_mbap(++x.transaction, request, length, framed);
        frame = framed;
    } else if (framed_in_ascii(p)) {
        frame_length = wrap_in_ascii(request, length, framed);
        frame = framed;
        begin_ascii_splitting(x.ascii, p.line_baud);
    }
    trace_exchange_bytes(x, p, ">>", frame, frame_length);
    std::int64_t send_limit_us =
        static_cast<std::int64_t>(timeout_ms) * 1000 + characters_us(p.line_baud, frame_length);
    if (send_limit_us < least_send_us)
        send_limit_us = least_send_us;
    const std::int64_t sending_us = monotonic_us();
    x.sent_by = deadline{sending_us + send_limit_us};
    const send_end sent = send_bytes(p, frame, frame_length, x.sent_by);
    capture_request(x, p, request, length, frame, frame_length, sent, sending_us);
    if (!sent.whole) {
        x.result.bytes_written = sent.written;
        x.result.error_number = sent.error;
        end_now(x, p,
                sent.connection_lost ? exchange_outcome::connection_lost
                                     : exchange_outcome::write_failed);
        return;
    }
    // The timeout counts from the end of transmission.
    x.transmitted_us = transmitted_by_us(p, frame_length);
    x.timeout = deadline{x.transmitted_us + static_cast<std::int64_t>(timeout_ms) * 1000};
}

// Modbus ASCII: a frame begun by the timeout is given the longest frame's
// time on the wire, and ends sooner at its LF, or at a gap of a second.
deadline ascii_deadline(const exchange& x, const port& p)
{
    deadline until = x.timeout;
    const std::int64_t began = open_frame_began_us(x.ascii);
    if (began == 0 || began > x.timeout.end_us)
        return until;
    std::int64_t end = began + characters_us(p.line_baud, max_ascii_frame) + adapter_latency_us;
    const std::int64_t gap_end = open_frame_gap_end_us(x.ascii);
    if (gap_end < end)
        end = gap_end;
    if (end > until.end_us)
        until.end_us = end;
    return until;
}

// When the wait for more bytes ends: the timeout, unless a reply has begun
// by then; a whole reply held back (it may yet be the adapter's echo) waits
// only a short grace for a byte behind it.
deadline exchange_deadline(const exchange& x, const port& p)
{
    if (framed_in_ascii(p))
        return ascii_deadline(x, p);
    const reply_collector& c = x.collector;
    deadline until = x.timeout;
    if (c.frame_start >= 0 && frame_begun_us(c) <= x.timeout.end_us) {
        const int baud = p.line_baud;
        const std::int64_t end = frame_begun_us(c) + characters_us(baud, c.frame_length)
                                 + silence_us(baud) + adapter_latency_us;
        if (end > until.end_us)
            until.end_us = end;
    }
    if (c.state == reply_state::held_back && x.grace_end_us < until.end_us)
        until.end_us = x.grace_end_us;
    return until;
}

// Reads what arrived (the port was readable) and judges it.
void take_arrived_bytes(exchange& x, port& p)
{
    std::uint8_t chunk[reply_capacity];
    const bool mbap = framed_by_mbap(p);
    const bool ascii = framed_in_ascii(p);
    int room = mbap ? static_cast<int>(sizeof x.stream) - x.held : bytes_wanted(x.collector);
    if (ascii) // the collector takes frames, not characters
        room = std::min(ascii_splitter_room(x.ascii), static_cast<int>(sizeof chunk));
    if (room == 0) {
        finish(x, p, monotonic_us());
        return;
    }
    std::uint8_t* into = mbap ? x.stream + x.held : chunk;
    const int got = receive_bytes(p, into, room);
    if (got < 0) {
        if (stop_requested())
            finish(x, p, monotonic_us()); // what came so far is all there is
        else if (errno == EINTR || errno == EAGAIN)
            return;
        else if (on_network(p) && connection_broken(errno))
            end_now(x, p, exchange_outcome::connection_lost);
        else
            end_now(x, p, exchange_outcome::read_failed);
        return;
    }
    if (got == 0) { // hung up: nothing more will come
        if (on_network(p))
            end_now(x, p, exchange_outcome::connection_lost);
        else
            finish(x, p, monotonic_us());
        return;
    }
    trace_exchange_bytes(x, p, "<<", into, got);
    if (ascii) {
        take_ascii_characters(x, p, chunk, got);
        return;
    }
    if (!mbap) {
        take_rtu_bytes(x, p, chunk, got);
        return;
    }
    x.held += got;
    x.received += got;
    frame_mbap_stream(x, p);
}

void end_at_deadline(exchange& x, port& p, const deadline& at)
{
    // Nothing came after the last byte up to the deadline, so the silence
    // counts from the deadline, not from the wake-up that follows it some
    // time later. With a timeout of zero the deadline may lie before the
    // end of transmission; the line has only been silent since the latter.
    finish(x, p, at.end_us > x.transmitted_us ? at.end_us : x.transmitted_us);
}

// Drives the exchange to its end. A wait of 10 ms or more does not go on
// through the silence: that is then slept apart, which absorbs how late a
// long wait wakes.
void run_exchange(exchange& x, port& p, bool silence_follows)
{
    const bool keeps_silence = silence_follows && !framed_by_mbap(p)
                               && x.timeout.end_us - x.transmitted_us < split_wait_us;
    while (!x.over) {
        const deadline due = exchange_deadline(x, p);
        // A wait entered after its deadline only looks: what came before
        // the look counts, however late the caller got to it.
        deadline wait = due;
        const bool through_silence = keeps_silence && monotonic_us() < due.end_us;
        if (through_silence)
            wait.end_us += silence_us(p.line_baud);
        // The collector ends an RTU or MBAP wait on a line that floods once
        // a buffer's worth came; characters of ASCII take no such room, so
        // a look past the deadline is the last.
        const bool last_look = framed_in_ascii(p) && monotonic_us() >= due.end_us;
        const int ready = wait_readable(p.fd, wait);
        if (ready > 0 && through_silence && monotonic_us() >= due.end_us)
            end_at_deadline(x, p, due); // bytes of the silence are nobody's reply
        else if (ready > 0 && last_look) {
            take_arrived_bytes(x, p);
            if (!x.over)
                end_at_deadline(x, p, due);
        } else if (ready > 0)
            take_arrived_bytes(x, p);
        else if (ready == 0)
            end_at_deadline(x, p, due);
        else if (errno != EINTR)
            end_now(x, p, exchange_outcome::read_failed);
        else if (stop_requested())
            finish(x, p, monotonic_us());
        // An interrupted wait goes on; its deadline stays where it was.
    }
}

// Whether the gateway's connection is gone for this request: closed, reset,
// or a stream that can no longer be framed.
bool connection_gone(const exchange& x)
{
    return x.unframeable || x.result.outcome == exchange_outcome::connection_lost;
}

// The line must be silent for 3.5 characters after an exchange before the
// next request (Modbus TCP has no shared line to keep silent).
deadline quiet_after(const exchange& x, const port& p)
{
    if (framed_by_mbap(p))
        return deadline{x.ended_us};
    // Counted from the end of the exchange rather than from now: the line
    // has been silent since then, and the time it took this process to get
    // here (a wake-up after the deadline, printing) would otherwise be added
    // to every address.
    return deadline{x.ended_us + silence_us(p.line_baud)};
}

// Lets every byte that comes until `until` go unread: the replies a late
// slave still owes. A wait on the port, so that a stop ends it at once in a
// port's own thread too, where only a descriptor's wait is woken.
void let_owed_replies_pass(port& p, const deadline& until)
{
    std::uint8_t dropped[reply_capacity];
    for (;;) {
        const int ready = wait_readable(p.fd, until);
        if (ready == 0 || stop_requested())
            return;
        if (ready < 0 && errno != EINTR)
            return;
        if (ready < 0)
            continue;
        const int got = receive_bytes(p, dropped, static_cast<int>(sizeof dropped));
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return; // hung up, or failed: the next request will say so
    }
}

} // namespace

const exchange_result& ask(exchange& x, port& p, const std::uint8_t* request, int length,
                           int timeout_ms, bool silence_follows)
{
    start_exchange(x, p, request, length, timeout_ms);
    run_exchange(x, p, silence_follows);
    if (!connection_gone(x) || stop_requested())
        return x.result;
    // A stream that breaks again once the connection was made anew is
    // judged as it came; the next request starts a stream of its own.
    if (x.unframeable && p.tcp.reconnected)
        return x.result;
    // A connect cut short by a stop is no fault of the gateway; either way
    // the request is not asked again.
    if (!reconnect_port(p, timeout_ms) || stop_requested()) {
        x.result = exchange_result{};
        x.result.outcome = exchange_outcome::connection_lost;
        return x.result;
    }
    // The bus behind a transparent converter keeps its silence, as before
    // any request.
    sleep_until(quiet_after(x, p));
    start_exchange(x, p, request, length, timeout_ms);
    run_exchange(x, p, silence_follows);
    return x.result;
}

void pause_after_exchange(const exchange& x, port& p, int owed_ms)
{
    if (stop_requested())
        return;
    if (owed_ms > 0)
        let_owed_replies_pass(p, deadline_after_ms(owed_ms));
    else
        sleep_until(quiet_after(x, p));
}
