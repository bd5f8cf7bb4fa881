#include "listen/passive_window.h"

#include "common/clock.h"
#include "common/fd_wait.h"
#include "common/signals.h"
#include "report/trace.h"

#include <cerrno>
#include <cstring>

namespace {

bool in_ascii(const line_setting& line)
{
    return line.framing == line_framing::ascii;
}

void begin_window(passive_window& w, const line_setting& line, int reply_wait_ms)
{
    begin_splitting(w.splitter, line.baud);
    begin_ascii_splitting(w.ascii, line.baud);
    w.ascii_frames_heard = 0;
    begin_pairing(w.pairing, static_cast<std::int64_t>(reply_wait_ms) * 1000);
    w.crc_failures = 0;
    w.bytes_in_no_frame = 0;
    forget_kinds(w.kinds);
}

// An exchange the pairing settled: a kind heard for the first time is
// handed over as such, and a later answer of it as its latest.
void take_exchange(passive_window& w, const pairing_step& step, const heard_handler& on_heard)
{
    if (!step.answered)
        return;
    int index = 0;
    const kind_news news = note_exchange(w.kinds, step.exchange, index);
    if (news == kind_news::left_out)
        return;
    exchange_result answer;
    answer_of_exchange(step.exchange, answer);
    known_kind& known = w.kinds.kinds[index];
    if (news == kind_news::again)
        on_heard.heard_again(on_heard.context, known.tag, answer);
    else
        known.tag = static_cast<std::int16_t>(on_heard.kind_heard(
            on_heard.context, known.kind, answer, news == kind_news::first_of_slave));
}

// Judges every piece the splitter can cut so far.
void take_rtu_pieces(passive_window& w, const port& p, const heard_handler& on_heard)
{
    rtu_piece piece;
    while (next_piece(w.splitter, piece)) {
        if (w.tracing)
            trace_bytes(trace_origin{p.opened_us, w.trace_port}, "<<", piece.bytes, piece.length);
        // Every frame, and the bytes between that form none, as they came.
        if (w.capture != nullptr)
            capture_frame(*w.capture,
                          capture_interface(*w.capture, w.capture_port, line_framing::rtu),
                          piece.bytes, piece.length, piece.at_us);
        if (piece.frame) {
            take_exchange(
                w, pair_frame(w.pairing, piece.bytes, piece.length, piece.at_us, piece.end_us),
                on_heard);
            continue;
        }
        if (w.tracing)
            trace_no_frame(trace_origin{p.opened_us, w.trace_port}, piece.length);
        w.bytes_in_no_frame += piece.length;
        if (piece.crc_failure)
            ++w.crc_failures;
    }
}

// The same in Modbus ASCII: the frames are paired in RTU form, and shown and
// captured as the characters heard.
void take_ascii_pieces(passive_window& w, const port& p, const heard_handler& on_heard)
{
    ascii_piece piece;
    while (next_ascii_piece(w.ascii, piece)) {
        const trace_origin from{p.opened_us, w.trace_port};
        if (w.tracing)
            trace_characters(from, "<<", piece.bytes, piece.length);
        if (w.capture != nullptr)
            capture_frame(*w.capture,
                          capture_interface(*w.capture, w.capture_port, line_framing::ascii),
                          piece.bytes, piece.length, piece.at_us);
        if (piece.frame) {
            take_exchange(
                w, pair_frame(w.pairing, piece.rtu, piece.rtu_length, piece.at_us, piece.end_us),
                on_heard);
            continue;
        }
        if (w.tracing)
            trace_no_ascii_frame(from, piece.length, piece.lrc_failure);
        w.bytes_in_no_frame += piece.length;
        if (piece.lrc_failure)
            ++w.crc_failures;
    }
}

// At a setting in RTU: counts the ASCII frames among what was heard.
void count_ascii_frames(passive_window& w)
{
    ascii_piece piece;
    while (next_ascii_piece(w.ascii, piece))
        if (piece.frame)
            ++w.ascii_frames_heard;
}

void take_pieces(passive_window& w, const port& p, const line_setting& line,
                 const heard_handler& on_heard)
{
    if (in_ascii(line)) {
        take_ascii_pieces(w, p, on_heard);
        return;
    }
    take_rtu_pieces(w, p, on_heard);
    count_ascii_frames(w);
}

// Nothing more came for as long as makes what is held judged to its end: a
// silence in RTU, a gap in an ASCII frame. The window's end counts as both.
void end_what_is_held(passive_window& w)
{
    split_silence(w.splitter);
    end_open_frame(w.ascii);
}

// When nothing having come lets the bytes held be judged; 0 for never.
std::int64_t quiet_deadline_us(const passive_window& w, const line_setting& line)
{
    if (!in_ascii(line))
        return silence_deadline_us(w.splitter);
    return open_frame_gap_end_us(w.ascii);
}

// The wait's end: the window's, or sooner the moment that nothing having
// come means a silence, which lets the bytes held be judged, or that the
// time left is to be shown again.
deadline next_wake(const passive_window& w, const line_setting& line, const deadline& window,
                   std::int64_t tick_us)
{
    std::int64_t wake = window.end_us;
    const std::int64_t quiet = quiet_deadline_us(w, line);
    if (quiet != 0 && quiet < wake)
        wake = quiet;
    if (tick_us != 0 && tick_us < wake)
        wake = tick_us;
    return deadline{wake};
}

constexpr std::int64_t second_us = 1000000;

// Shows the time left when its whole seconds have changed; returns when
// they change next (0 when nothing is shown).
std::int64_t show_time_left(const deadline& window, std::int64_t tick_us,
                            const heard_handler& on_heard)
{
    if (on_heard.time_left == nullptr)
        return 0;
    const std::int64_t now = monotonic_us();
    if (now < tick_us)
        return tick_us;
    const std::int64_t left = window.end_us - now;
    if (left <= 0)
        return 0;
    on_heard.time_left(on_heard.context, left);
    // The seconds shown are the whole seconds left, rounded up: they change
    // when the time left is a whole number of seconds again.
    const std::int64_t shown = (left + second_us - 1) / second_us;
    return window.end_us - (shown - 1) * second_us;
}

// Reads what came; false when the port can no longer be read.
bool read_arrived(passive_window& w, port& p, const line_setting& line,
                  const heard_handler& on_heard)
{
    std::uint8_t chunk[max_frame_size];
    int room = in_ascii(line) ? ascii_splitter_room(w.ascii) : splitter_room(w.splitter);
    if (room > static_cast<int>(sizeof chunk))
        room = static_cast<int>(sizeof chunk);
    const int got = receive_bytes(p, chunk, room);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0) // hung up: an adapter pulled out
        return false;
    const std::int64_t now = monotonic_us();
    if (in_ascii(line)) {
        split_ascii_bytes(w.ascii, chunk, got, now);
    } else {
        split_bytes(w.splitter, chunk, got, now);
        // What the line speaks is told from its frames at a setting in RTU
        // too. ASCII devices mostly send 7 data bits and a parity bit, which
        // 8 data bits take for the top one: without it the characters are
        // the device's.
        std::uint8_t seven_bits[sizeof chunk];
        for (int i = 0; i < got; ++i)
            seven_bits[i] = chunk[i] & 0x7F;
        split_ascii_bytes(w.ascii, seven_bits, got, now);
    }
    take_pieces(w, p, line, on_heard);
    return true;
}

window_end wait_out_window(passive_window& w, port& p, const line_setting& line,
                           const deadline& window, const heard_handler& on_heard)
{
    std::int64_t tick_us = 1; // long past: shown at once
    for (;;) {
        if (stop_requested())
            return window_end::interrupted;
        tick_us = show_time_left(window, tick_us, on_heard);
        const deadline wake = next_wake(w, line, window, tick_us);
        const int ready = wait_readable(p.fd, wake);
        if (ready > 0) {
            if (!read_arrived(w, p, line, on_heard))
                return window_end::port_failed;
            // Past its end, what had come is read once; a line that never
            // falls silent would otherwise always have more.
            if (remaining_us(window) <= 0)
                return window_end::over;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return window_end::port_failed;
        }
        if (wake.end_us == window.end_us)
            return window_end::over;
        if (wake.end_us == tick_us)
            continue;
        if (in_ascii(line))
            end_open_frame(w.ascii);
        else
            split_silence(w.splitter);
        take_pieces(w, p, line, on_heard);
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
    const window_end end = wait_out_window(w, p, line, window, on_heard);
    // A frame cut by the window's end is no frame.
    end_what_is_held(w);
    take_pieces(w, p, line, on_heard);
    const std::int64_t end_us = monotonic_us();
    end_pairing(w.pairing, end_us);
    w.elapsed_us = end_us - start_us;
    return end;
}
