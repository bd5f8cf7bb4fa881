#include "modbus/frame_splitter.h"

#include "modbus/crc16.h"
#include "modbus/rtu_timing.h"

#include <cstring>

namespace {

// What a USB adapter may hold received bytes back for: a gap of that much
// inside a frame is the adapter's, not the line's.
constexpr std::int64_t adapter_latency_us = 20000;

// What the bytes from `at` say.
enum class verdict { frame, not_a_frame, wait };

struct judgement {
    verdict kind;
    int length;
};

// The end of the bytes that may belong to a frame starting at `from`: the
// next silence, or the end of what is held.
int region_end(const frame_splitter& s, int from, bool& closed)
{
    for (int i = from + 1; i < s.count; ++i)
        if (s.after_silence[i]) {
            closed = true;
            return i;
        }
    closed = s.closed;
    return s.count;
}

// Whether a frame of the form `form` starts at `bytes` among `held` bytes
// that end at a silence when `closed`: sets `found`, or `wait` when more
// bytes could still make one.
void try_form(const frame_length& form, const std::uint8_t* bytes, int held, bool closed,
              int& found, bool& wait)
{
    switch (form.kind) {
    case length_kind::known:
        if (form.length <= held) {
            if (crc_matches(bytes, form.length) && (found == 0 || form.length < found))
                found = form.length;
        } else if (!closed)
            wait = true;
        return;
    case length_kind::need_more:
        if (!closed)
            wait = true;
        return;
    case length_kind::unknown:
        // Only a silence ends such a frame, and never more than a frame's
        // worth after its start.
        if (closed && held <= max_frame_size && crc_matches(bytes, held)
            && (found == 0 || held < found))
            found = held;
        else if (!closed && held < max_frame_size)
            wait = true;
        return;
    case length_kind::impossible: return;
    }
}

judgement judge(const frame_splitter& s, int from, int end, bool closed)
{
    const int held = end - from;
    const std::uint8_t* bytes = s.bytes + from;
    int found = 0;
    bool wait = false;
    try_form(request_length(bytes, held), bytes, held, closed, found, wait);
    try_form(reply_length(bytes, held), bytes, held, closed, found, wait);
    if (found > 0)
        return {verdict::frame, found};
    if (held == 0 || wait)
        return {verdict::wait, 0};
    return {verdict::not_a_frame, 0};
}

void give(frame_splitter& s, rtu_piece& piece, bool frame, int length)
{
    bool closed = false;
    const bool alone = s.after_silence[0] && region_end(s, 0, closed) == length && closed;
    piece = rtu_piece{frame,           !frame && alone && length >= min_frame_size,
                      s.bytes,         length,
                      s.arrived_us[0], s.arrived_us[length - 1]};
    s.taken = length;
    if (!frame)
        s.noise = 0;
}

void drop_taken(frame_splitter& s)
{
    if (s.taken == 0)
        return;
    const int rest = s.count - s.taken;
    std::memmove(s.bytes, s.bytes + s.taken, static_cast<std::size_t>(rest));
    std::memmove(s.arrived_us, s.arrived_us + s.taken,
                 static_cast<std::size_t>(rest) * sizeof(std::int64_t));
    std::memmove(s.after_silence, s.after_silence + s.taken, static_cast<std::size_t>(rest));
    s.count = rest;
    s.taken = 0;
}

} // namespace

void begin_splitting(frame_splitter& s, int baud)
{
    s.count = 0;
    s.noise = 0;
    s.taken = 0;
    s.closed = true; // the first byte starts afresh
    s.last_us = 0;
    s.baud = baud;
    s.silence_us = silence_us(baud) + adapter_latency_us;
}

int splitter_room(const frame_splitter& s)
{
    return splitter_capacity - s.count;
}

void split_bytes(frame_splitter& s, const std::uint8_t* bytes, int count, std::int64_t at_us)
{
    if (count <= 0)
        return;
    drop_taken(s);
    // The bytes came in one piece, the last of them at `at_us`: the line
    // was silent between the bytes before and the first of these only for
    // what is left once their own time on the wire is taken off.
    const std::int64_t gap_us = at_us - s.last_us - characters_us(s.baud, count);
    const bool gap = s.count > 0 && gap_us > s.silence_us;
    const bool after_silence = s.closed || gap;
    std::memcpy(s.bytes + s.count, bytes, static_cast<std::size_t>(count));
    // A read returns what the driver held, so the time of the read is late
    // for all but the last byte: a reply's start is what tells whether it
    // came in time, and the bytes after it in the same read took their own
    // time on the wire.
    for (int i = 0; i < count; ++i) {
        const std::int64_t on_wire = at_us - characters_us(s.baud, count - 1 - i);
        s.arrived_us[s.count + i] = on_wire > s.last_us ? on_wire : s.last_us;
        s.after_silence[s.count + i] = i == 0 && after_silence;
    }
    s.count += count;
    s.closed = false;
    s.last_us = at_us;
}

void split_silence(frame_splitter& s)
{
    s.closed = true;
}

std::int64_t silence_deadline_us(const frame_splitter& s)
{
    return s.count - s.taken > 0 && !s.closed ? s.last_us + s.silence_us : 0;
}

bool next_piece(frame_splitter& s, rtu_piece& piece)
{
    drop_taken(s);
    bool closed = false;
    int end = region_end(s, s.noise, closed);
    while (s.noise < s.count) {
        // Bytes that form no frame are given up to a silence, so that each
        // run of them is one piece, and a frame's worth at most.
        if (s.noise > 0 && (s.after_silence[s.noise] || s.noise == max_frame_size)) {
            give(s, piece, false, s.noise);
            return true;
        }
        if (s.noise == end)
            end = region_end(s, s.noise, closed);
        const judgement j = judge(s, s.noise, end, closed);
        if (j.kind == verdict::wait)
            return false;
        if (j.kind == verdict::frame) {
            if (s.noise > 0)
                give(s, piece, false, s.noise);
            else
                give(s, piece, true, j.length);
            return true;
        }
        ++s.noise;
    }
    if (s.noise > 0 && s.closed) {
        give(s, piece, false, s.noise);
        return true;
    }
    return false;
}
