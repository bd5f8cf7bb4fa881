// What was on the wire, in a pcapng file for Wireshark and tshark: a section
// header, one interface for each port of the run, in the run's order and
// named by the port as given, then one record per frame on its port's
// interface, with the wall-clock time it left or arrived, in microseconds.
// The link type is 147 (LINKTYPE_USER0), which Wireshark hands to its Modbus
// RTU dissector once the user's "User DLTs" table says so. A run that may
// speak Modbus ASCII has a second interface for each port after those, of
// link type 148 (LINKTYPE_USER1), whose records are the characters as they
// went: no reader takes them for RTU.
//
// The file never holds the run up, whoever reads it (Wireshark reading a
// named pipe live may fall behind, or stop): its descriptor is
// non-blocking, and records gather in a fixed buffer. A regular file is
// written each time the buffer fills; anything else, a pipe above all,
// after every record, as much as it takes at once. What it does not take
// waits in the buffer; a frame that finds the buffer full is dropped and
// counted. At the end what is held is written out until a short deadline.
// Nothing is allocated after open_capture().
#pragma once

#include "common/line_setting.h"

#include <cstdint>
#include <pthread.h>

// A buffer of this size fills after some hundreds of frames, so that a
// scan writes to the disk seldom, and holds any record whole beside the
// largest header.
constexpr int capture_buffer_size = 64 * 1024;

// Shared by ports swept at once: everything here is read and changed under
// `lock`, the file's own.
struct capture_file {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int fd; // -1 when no capture was asked for, or once writing has failed
    const char* path;
    int interface_count; // the run's ports, each an interface, or two
    int ascii_from;      // the first port's ASCII interface; -1 for none
    bool live;           // not a regular file: written out after every record
    // Wall-clock microseconds minus monotonic ones, at open: a frame's
    // monotonic time plus this is its time of day.
    std::int64_t wall_offset_us;
    // The time of the record put in last: no record is stamped before it.
    std::int64_t last_stamp_us;
    int header_unwritten; // bytes of the section header and interfaces
    int dropped;          // frames that found the buffer full, or the end
    int held;             // bytes waiting in the buffer
    std::uint8_t buffer[capture_buffer_size];
};

// Creates (truncates) the file before any port is opened, with an
// interface for each of the `port_count` ports, and with `ascii` another
// for each port's Modbus ASCII; false, having said why on
// standard error, when it cannot be, a symbolic link included (writing
// through one would truncate whatever it points to). A null `path` asks for
// no capture: fd is then -1, and the answer true.
bool open_capture(capture_file& c, const char* path, const char* const* ports, int port_count,
                  bool ascii);

// The interface of the run's port number `port` for frames of `framing`;
// -1 for none.
int capture_interface(capture_file& c, int port, line_framing framing);

// One record: `count` bytes that left or arrived on `interface` (see
// capture_interface) at `at_us` (monotonic clock). The record is stamped under the
// capture's lock, never before the record put in before it, so that the
// file's times never go back when ports are swept at once. No-op when
// fd < 0. A write that fails is said once, and the capture stops; the run
// goes on.
void capture_frame(capture_file& c, int interface, const std::uint8_t* bytes, int count,
                   std::int64_t at_us);

// Writes out what is held, for at most a short while, and closes the file;
// the frames left unwritten are added to `dropped`. Safe to call when none
// is open.
void close_capture(capture_file& c);
