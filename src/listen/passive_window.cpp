#include "listen/passive_window.h"

#include "common/clock.h"
#include "common/fd_wait.h"
#include "common/signals.h"
#include "report/trace.h"

#include <cerrno>
#include <cstring>

namespace {

void begin_window(passive_window& w, const line_setting& line, int reply_wait_ms)
{
    begin_splitting(w.splitter, line.baud);
    begin_pairing(w.pairing, static_cast<std::int64_t>(reply_wait_ms) * 1000);
    w.crc_failures = 0;
    w.stray_bytes = 0;
    std::memset(w.heard, 0, sizeof w.heard);
}

// The answer of a reply or exception the pairing recognised, in a scan's
// terms: register values only for a read of registers.
void describe_answer(const heard_frame& heard, const rtu_piece& reply, heard_slave& slave)
{
    slave.address = heard.address;
    slave.function = heard.function;
    slave.start_register = request_start_register(heard.request);
    slave.result = exchange_result{};
    slave.result.bytes_received = reply.length;
    if (heard.kind == heard_kind::exception_reply) {
        slave.result.outcome = exchange_outcome::exception_reply;
        slave.result.exception_code = heard.exception_code;
        return;
    }
    slave.result.outcome = exchange_outcome::answered;
    if (heard.function != read_holding_registers && heard.function != read_input_registers)
        return;
    const int count = reply_register_count(reply.bytes, reply.length);
    slave.result.value_count = count;
    for (int i = 0; i < count; ++i)
        slave.result.values[i] = reply_register(reply.bytes, i);
}

void take_frame(passive_window& w, const rtu_piece& piece, const heard_handler& on_heard)
{
    const heard_frame heard = pair_frame(w.pairing, piece.bytes, piece.length, piece.at_us);
    if (heard.kind != heard_kind::reply && heard.kind != heard_kind::exception_reply)
        return;
    if (w.heard[heard.address])
        return;
    w.heard[heard.address] = true;
    describe_answer(heard, piece, w.slave);
    on_heard.slave_heard(on_heard.context, w.slave);
}

// Judges every piece the splitter can cut so far.
void take_pieces(passive_window& w, const port& p, const heard_handler& on_heard)
{
    rtu_piece piece;
    while (next_piece(w.splitter, piece)) {
        if (w.tracing)
            trace_bytes(trace_origin{p.opened_us, w.trace_port}, "<<", piece.bytes, piece.length);
        // Every frame, and the bytes between that form none, as they came.
        if (w.capture != nullptr)
            capture_frame(*w.capture, w.capture_interface, piece.bytes, piece.length, piece.at_us);
        if (piece.frame) {
            take_frame(w, piece, on_heard);
            continue;
        }
        w.stray_bytes += piece.length;
        if (piece.crc_failure)
            ++w.crc_failures;
    }
}

// The wait's end: the window's, or sooner the moment that nothing having
// come means a silence, which lets the bytes held be judged.
deadline next_wake(const passive_window& w, const deadline& window)
{
    const std::int64_t quiet = silence_deadline_us(w.splitter);
    return quiet != 0 && quiet < window.end_us ? deadline{quiet} : window;
}

// Reads what came; false when the port can no longer be read.
bool read_arrived(passive_window& w, port& p, const heard_handler& on_heard)
{
    std::uint8_t chunk[max_frame_size];
    int room = splitter_room(w.splitter);
    if (room > static_cast<int>(sizeof chunk))
        room = static_cast<int>(sizeof chunk);
    const int got = receive_bytes(p, chunk, room);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0) // hung up: an adapter pulled out
        return false;
    split_bytes(w.splitter, chunk, got, monotonic_us());
    take_pieces(w, p, on_heard);
    return true;
}

window_end wait_out_window(passive_window& w, port& p, const deadline& window,
                           const heard_handler& on_heard)
{
    for (;;) {
        if (stop_requested())
            return window_end::interrupted;
        const deadline wake = next_wake(w, window);
        const int ready = wait_readable(p.fd, wake);
        if (ready > 0) {
            if (!read_arrived(w, p, on_heard))
                return window_end::port_failed;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return window_end::port_failed;
        }
        if (wake.end_us == window.end_us)
            return window_end::over;
        split_silence(w.splitter);
        take_pieces(w, p, on_heard);
    }
}

} // namespace

window_end listen_window(passive_window& w, port& p, const line_setting& line, int window_ms,
                         int reply_wait_ms, const heard_handler& on_heard)
{
    begin_window(w, line, reply_wait_ms);
    // What waited in the input was heard at the setting before.
    discard_input(p);
    const std::int64_t start_us = monotonic_us();
    const deadline window{start_us + static_cast<std::int64_t>(window_ms) * 1000};
    const window_end end = wait_out_window(w, p, window, on_heard);
    // A frame cut by the window's end is no frame.
    split_silence(w.splitter);
    take_pieces(w, p, on_heard);
    const std::int64_t end_us = monotonic_us();
    end_pairing(w.pairing, end_us);
    w.listened_us = end_us - start_us;
    return end;
}
