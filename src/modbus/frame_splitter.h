// Cutting the bytes heard on a line into Modbus RTU frames, for a listener
// that sent none of them. Pure: the caller reads the port and the clock.
//
// A frame ends where its function's row says (function_table.h, around
// which frame_layout.h puts the address and the CRC), with a correct CRC.
// CRC alone would find false frames in random bytes, so a frame is only
// looked for where one may start: after the bytes before it were judged to
// be a frame, or to form none. A silence on the line (a gap in arrival
// longer than 3.5 characters and what an adapter may hold bytes back for)
// ends whatever was in progress: a frame never spans one, and a frame whose
// length cannot be told from its bytes ends there.
//
// Memory is fixed: whatever the stream, no more than a frame's worth of
// undecided bytes is held, so a window of any length is cut with the same
// buffer.
#pragma once

#include "modbus/frame_layout.h"

#include <cstdint>

constexpr int splitter_capacity = 4 * max_frame_size;

// A piece of the stream: a frame, or bytes that form none.
struct rtu_piece {
    bool frame;
    // Bytes that form no frame and are alone between two silences, long
    // enough to be one: a frame spoilt on the wire, most likely.
    bool crc_failure;
    const std::uint8_t* bytes; // valid until the next call
    int length;
    // When its first byte and its last byte came off the line, as far as the
    // times of the reads tell (see split_bytes).
    std::int64_t at_us;
    std::int64_t end_us;
};

struct frame_splitter {
    std::uint8_t bytes[splitter_capacity];
    std::int64_t arrived_us[splitter_capacity]; // when each byte came off the line
    bool after_silence[splitter_capacity];      // a silence came before the byte
    int count;
    int noise;   // bytes at the front judged to form no frame, not yet given
    int taken;   // bytes at the front given as the last piece
    bool closed; // a silence follows the last byte held
    std::int64_t last_us;
    int baud;
    std::int64_t silence_us; // the gap that ends a frame
};

// Starts a stream at `baud`, nothing held.
void begin_splitting(frame_splitter& s, int baud);

// How many bytes split_bytes() may take now; at least 2 frames' worth once
// every piece has been taken.
int splitter_room(const frame_splitter& s);

// Takes `count` bytes (at most splitter_room()) read at `at_us`. A gap since
// the bytes before, beyond what these bytes took on the wire, longer than
// the silence, ends what came before. Bytes read together came one after
// the other at the baud rate, the last at `at_us`: each is timed so, though
// never before the bytes read earlier.
void split_bytes(frame_splitter& s, const std::uint8_t* bytes, int count, std::int64_t at_us);

// Nothing came for the silence (or the stream ended): what is held can be
// judged to the end.
void split_silence(frame_splitter& s);

// When nothing more having come means a silence; 0 when nothing is held that
// a silence would decide.
std::int64_t silence_deadline_us(const frame_splitter& s);

// The next piece that can be judged; false when the bytes held need more
// bytes or a silence. Call until false after each of the two calls above.
bool next_piece(frame_splitter& s, rtu_piece& piece);
