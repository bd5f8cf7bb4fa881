// What was on the wire, in a classic pcap file for Wireshark and tshark: one
// record per frame, with the wall-clock time it left or arrived. The link
// type is 147 (LINKTYPE_USER0), which Wireshark hands to its Modbus RTU
// dissector once the user's "User DLTs" table says so.
//
// The file is written with bounded memory: records gather in a fixed buffer
// that goes out with write() whenever it fills and when the file is closed.
// Nothing is allocated after open_capture().
#pragma once

#include <cstdint>

// A buffer of this size fills after some hundreds of frames, so that a
// scan writes to the disk seldom, and holds any record whole.
constexpr int capture_buffer_size = 64 * 1024;

struct capture_file {
    int fd; // -1 when no capture was asked for, or once writing has failed
    const char* path;
    // Wall-clock microseconds minus monotonic ones, at open: a frame's
    // monotonic time plus this is its time of day.
    std::int64_t wall_offset_us;
    int held; // bytes waiting in the buffer
    std::uint8_t buffer[capture_buffer_size];
};

// Creates (truncates) the file before any port is opened; false, having said
// why on standard error, when it cannot be. A null `path` asks for no
// capture: fd is then -1, and the answer true.
bool open_capture(capture_file& c, const char* path);

// One record: `count` bytes that left or arrived at `at_us` (monotonic
// clock). No-op when fd < 0. A write that fails is said once, and the
// capture stops; the run goes on.
void capture_frame(capture_file& c, const std::uint8_t* bytes, int count, std::int64_t at_us);

// Writes out what is held and closes the file. Safe to call when none is
// open.
void close_capture(capture_file& c);
