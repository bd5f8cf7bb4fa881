/*
 * Holds the characters heard, each with its arrival time, and cuts pieces off the front: frames
 * that decode, and noise. A piece points into the splitter's own buffers, so its characters are
 * only counted as taken, and the next split_ascii_bytes() or next_ascii_piece() moves them out.
 * The order is begin_ascii_splitting() once, then next_ascii_piece() until false after each read
 * or end_open_frame().
 */
#include "modbus/ascii_splitter.h"

#include "modbus/rtu_timing.h"

#include <cstring>

namespace {

// Moves the undecided characters to the front. The three arrays run in parallel and must shift
// together; pointers in the last piece go stale here.
void drop_taken(ascii_splitter& s)
{
    if (s.taken == 0)
        return;
    const int rest = s.count - s.taken;
    std::memmove(s.bytes, s.bytes + s.taken, static_cast<std::size_t>(rest));
    std::memmove(s.arrived_us, s.arrived_us + s.taken,
                 static_cast<std::size_t>(rest) * sizeof(std::int64_t));
    std::memmove(s.after_gap, s.after_gap + s.taken, static_cast<std::size_t>(rest));
    s.count = rest;
    s.taken = 0;
}

// Looks past the characters already taken, so the answer holds even before drop_taken() has run.
bool frame_open(const ascii_splitter& s)
{
    return s.count - s.taken > 0 && s.bytes[s.taken] == ':' && !s.closed;
}

// Needs `length` of at least 1 and drop_taken() done before: the piece starts at index 0, and
// `taken` is set, not added to.
void give_noise(ascii_splitter& s, ascii_piece& piece, int length, bool lrc_failure)
{
    piece = ascii_piece{false,   lrc_failure, s.bytes,         length,
                        nullptr, 0,           s.arrived_us[0], s.arrived_us[length - 1]};
    s.taken = length;
}

// The characters from the ':' to the LF: a frame, or none.
void give_line(ascii_splitter& s, ascii_piece& piece, int length)
{
    const ascii_decoded decoded = unwrap_from_ascii(s.bytes, length, s.rtu);
    if (decoded.check != ascii_check::frame) {
        give_noise(s, piece, length, decoded.check == ascii_check::bad_lrc);
        return;
    }
    piece = ascii_piece{true,
                        false,
                        s.bytes,
                        length,
                        s.rtu,
                        decoded.rtu_length,
                        s.arrived_us[0],
                        s.arrived_us[length - 1]};
    s.taken = length;
}

// Where the characters before a frame end: at the first ':', or all held.
int noise_length(const ascii_splitter& s)
{
    // Starts at 1 because the caller has seen that the first character is no ':'; the piece is
    // thus never empty.
    for (int i = 1; i < s.count; ++i)
        if (s.bytes[i] == ':')
            return i;
    return s.count;
}

} // namespace

void begin_ascii_splitting(ascii_splitter& s, int baud)
{
    s.count = 0;
    s.taken = 0;
    s.closed = false;
    s.last_us = 0;
    s.baud = baud;
}

int ascii_splitter_room(const ascii_splitter& s)
{
    // Characters already taken count as room, since split_ascii_bytes() drops them before it adds
    // any.
    return ascii_splitter_capacity - (s.count - s.taken);
}

void split_ascii_bytes(ascii_splitter& s, const std::uint8_t* bytes, int count, std::int64_t at_us)
{
    drop_taken(s);
    if (count > ascii_splitter_capacity - s.count)
        count = ascii_splitter_capacity - s.count;
    if (count <= 0)
        return;
    // What the line was silent for before the first of these: the time since
    // the last read, less what these took on the wire.
    const std::int64_t gap_us = at_us - s.last_us - characters_us(s.baud, count);
    // Only the first character of a read can follow a gap. A read 1,500,000 us after the last,
    // whose characters took 10,000 us, leaves 1,490,000 us of silence: a gap. With nothing held
    // there is no frame to break.
    const bool gap = s.count > 0 && gap_us > ascii_gap_us;
    std::memcpy(s.bytes + s.count, bytes, static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::int64_t on_wire = at_us - characters_us(s.baud, count - 1 - i);
        // Keeps the times from running backwards when the computed time falls before the previous
        // read.
        s.arrived_us[s.count + i] = on_wire > s.last_us ? on_wire : s.last_us;
        s.after_gap[s.count + i] = i == 0 && gap;
    }
    s.count += count;
    // New characters open the stream again, so a frame ended by end_open_frame() must be taken
    // before more are added.
    s.closed = false;
    s.last_us = at_us;
}

std::int64_t open_frame_began_us(const ascii_splitter& s)
{
    return frame_open(s) ? s.arrived_us[s.taken] : 0;
}

std::int64_t open_frame_gap_end_us(const ascii_splitter& s)
{
    return frame_open(s) ? s.last_us + ascii_gap_us : 0;
}

void end_open_frame(ascii_splitter& s)
{
    s.closed = true;
}

bool next_ascii_piece(ascii_splitter& s, ascii_piece& piece)
{
    drop_taken(s);
    if (s.count == 0)
        return false;
    if (s.bytes[0] != ':') {
        give_noise(s, piece, noise_length(s), false);
        return true;
    }
    for (int i = 1; i < s.count; ++i) {
        // A ':' begins a frame afresh; a gap, or the longest frame's length
        // without its end, gives up the one begun.
        if (s.after_gap[i] || s.bytes[i] == ':') {
            // The character at `i` stays behind to be judged next: ":01:" gives up ":01" and keeps
            // the second ':'. The gap is tested before the LF, so an LF that comes too late ends
            // no frame.
            give_noise(s, piece, i, false);
            return true;
        }
        if (s.bytes[i] == '\n') {
            give_line(s, piece, i + 1);
            return true;
        }
        // Tested after the LF, so a frame of exactly 513 characters still passes; a 513th
        // character other than LF gives up all 513.
        if (i + 1 == max_ascii_frame) {
            give_noise(s, piece, i + 1, false);
            return true;
        }
    }
    if (s.closed) {
        give_noise(s, piece, s.count, false);
        return true;
    }
    return false;
}
