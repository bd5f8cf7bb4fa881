// Cutting the characters heard on a line into Modbus ASCII frames, for the
// reply wait and for a listener alike. Pure: the caller reads the port and
// the clock.
//
// The framing says where a frame begins and ends: a ':' begins one (another
// ':' before its end begins it afresh), the LF after a CR ends it, and its
// LRC must add up. A frame longer than the longest there is, or with a gap
// of more than a second between two of its characters (the standard's
// limit), is given up. Whatever lies outside frames comes out as pieces of
// their own as soon as it is known to be outside: nothing is held that no
// frame can begin.
//
// Memory is fixed: at most a frame's worth of undecided characters is held.
#pragma once

#include "modbus/ascii_frame.h"

#include <cstdint>

constexpr int ascii_splitter_capacity = 2 * max_ascii_frame;

// The standard's longest gap between two characters of a frame.
constexpr std::int64_t ascii_gap_us = 1000000;

// A piece of the stream: a frame, or characters that form none.
struct ascii_piece {
    bool frame;
    bool lrc_failure;          // written as a frame, with an LRC that does not add up
    const std::uint8_t* bytes; // as heard; valid until the next call
    int length;
    const std::uint8_t* rtu; // a frame's RTU form: address, PDU, CRC
    int rtu_length;
    // When its first and its last character came off the line (see
    // split_ascii_bytes).
    std::int64_t at_us;
    std::int64_t end_us;
};

struct ascii_splitter {
    std::uint8_t bytes[ascii_splitter_capacity];
    std::int64_t arrived_us[ascii_splitter_capacity];
    bool after_gap[ascii_splitter_capacity]; // a gap of over a second came before it
    int count;
    int taken;   // characters at the front given as the last piece
    bool closed; // no frame goes on past the last character held
    std::int64_t last_us;
    int baud;
    std::uint8_t rtu[256];
};

// Starts a stream at `baud`, nothing held.
void begin_ascii_splitting(ascii_splitter& s, int baud);

// How many characters split_ascii_bytes() may take now; at least a frame's
// worth once every piece has been taken.
int ascii_splitter_room(const ascii_splitter& s);

// Takes `count` characters (at most ascii_splitter_room()) read at `at_us`.
// Characters read together came one after the other at the baud rate, the
// last at `at_us`: each is timed so, though never before the ones read
// earlier.
void split_ascii_bytes(ascii_splitter& s, const std::uint8_t* bytes, int count, std::int64_t at_us);

// When the ':' of the frame still open came; 0 when none is open.
std::int64_t open_frame_began_us(const ascii_splitter& s);

// When the frame still open is given up for the gap after its last
// character; 0 when none is open.
std::int64_t open_frame_gap_end_us(const ascii_splitter& s);

// A frame still open is none: its gap passed, or the stream (or the wait
// for it) ended.
void end_open_frame(ascii_splitter& s);

// The next piece that can be judged; false when the characters held need
// more. Call until false after each of the calls above.
bool next_ascii_piece(ascii_splitter& s, ascii_piece& piece);
