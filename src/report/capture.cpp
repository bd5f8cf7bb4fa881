#include "report/capture.h"

#include "common/clock.h"
#include "common/fd_wait.h"
#include "common/limits.h"
#include "report/capture_messages.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file's own lock, apart from the run's shared state's: a record may be
// written while a found line is.
class capture_guard {
public:
    explicit capture_guard(capture_file& c) : c_(c) { pthread_mutex_lock(&c_.lock); }
    ~capture_guard() { pthread_mutex_unlock(&c_.lock); }
    capture_guard(const capture_guard&) = delete;
    capture_guard& operator=(const capture_guard&) = delete;

private:
    capture_file& c_;
};

// The pcapng blocks, in the writer's own byte order: the section header's
// byte-order magic tells a reader which order that is. Timestamps count
// microseconds, the interfaces' default resolution.
constexpr std::uint32_t section_header_block = 0x0A0D0D0A;
constexpr std::uint32_t interface_description_block = 1;
constexpr std::uint32_t enhanced_packet_block = 6;
constexpr std::uint32_t byte_order_magic = 0x1A2B3C4D;
constexpr std::uint16_t pcapng_version_major = 1;
constexpr std::uint16_t pcapng_version_minor = 0;
constexpr std::uint16_t linktype_user0 = 147; // Modbus RTU
constexpr std::uint16_t linktype_user1 = 148; // Modbus ASCII
constexpr std::uint16_t option_end = 0;
constexpr std::uint16_t option_if_name = 2;

// No frame of Modbus RTU comes near it; a record of this size still fits
// in the buffer beside the largest header (every port of a run with the
// longest name), so that every record can be held whole.
constexpr int snapshot_length = 16 * 1024;
// A port's name is kept whole up to this, which no device path reaches;
// the header of two interfaces for each of 32 ports so named fits in the
// buffer beside the largest record.
constexpr int max_interface_name = 512;

// A block's type and length before its body, its length again after it.
constexpr int block_frame_size = 12;
// An enhanced packet block's fields between them: interface, timestamp
// (two halves), length kept, length on the wire.
constexpr int packet_fields_size = 20;
constexpr int section_header_size = block_frame_size + 16;
constexpr int interface_fields_size = 8;

// At the end of the run a reader that stalled is waited for this long, no
// more: a signal asked the run to end, or its work is done.
constexpr std::int64_t final_write_out_us = 500000;

constexpr int padded(int length)
{
    return (length + 3) & ~3;
}

// The largest header and the largest record, held at once.
static_assert(section_header_size
                  + 2 * max_ports
                        * (block_frame_size + interface_fields_size + 4 + padded(max_interface_name)
                           + 4)
                  + block_frame_size + packet_fields_size + padded(snapshot_length)
              <= capture_buffer_size);

// The capture is the one place that wants the time of day: a reader shows
// when each frame was on the wire. Every wait keeps to the monotonic clock.
std::int64_t wall_clock_us()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Taken between two readings of the monotonic clock, and matched to their
// midpoint.
std::int64_t wall_offset_now()
{
    const std::int64_t before = monotonic_us();
    const std::int64_t wall = wall_clock_us();
    const std::int64_t after = monotonic_us();
    return wall - (before + (after - before) / 2);
}

std::uint32_t field_at(const std::uint8_t* at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A failed write is said once; the file is closed and nothing more is
// captured, so that the scan goes on as it would without a capture.
void give_up(capture_file& c, int error)
{
    say_capture_not_written(c.path, error);
    close(c.fd);
    c.fd = -1;
    c.held = 0;
}

void forget_written(capture_file& c, int written)
{
    c.header_unwritten -= written < c.header_unwritten ? written : c.header_unwritten;
    c.held -= written;
    std::memmove(c.buffer, c.buffer + written, static_cast<std::size_t>(c.held));
}

// Writes as much of what is held as the file takes now, without waiting;
// the rest stays held, in order.
void write_out(capture_file& c)
{
    int written = 0;
    while (c.fd >= 0 && written < c.held) {
        const ssize_t n =
            write(c.fd, c.buffer + written, static_cast<std::size_t>(c.held - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        give_up(c, n < 0 ? errno : EIO);
        return;
    }
    forget_written(c, written);
}

// Only ever called with room for the bytes: records go into the buffer
// whole.
void append(capture_file& c, const void* data, int count)
{
    std::memcpy(c.buffer + c.held, data, static_cast<std::size_t>(count));
    c.held += count;
}

template <typename T> void append_field(capture_file& c, T value)
{
    append(c, &value, static_cast<int>(sizeof value));
}

void append_padding(capture_file& c, int length)
{
    static constexpr std::uint8_t zeros[4] = {};
    append(c, zeros, padded(length) - length);
}

void append_section_header(capture_file& c)
{
    append_field(c, section_header_block);
    append_field(c, static_cast<std::uint32_t>(section_header_size));
    append_field(c, byte_order_magic);
    append_field(c, pcapng_version_major);
    append_field(c, pcapng_version_minor);
    append_field(c, std::int64_t{-1}); // the section's length is not known
    append_field(c, static_cast<std::uint32_t>(section_header_size));
}

// One port: its link type, the snapshot length, and its name (if_name),
// which Wireshark shows as the frame's interface.
void append_interface(capture_file& c, const char* port, std::uint16_t link_type)
{
    const std::size_t full = std::strlen(port);
    const int name_length = full < static_cast<std::size_t>(max_interface_name)
                                ? static_cast<int>(full)
                                : max_interface_name;
    const auto size = static_cast<std::uint32_t>(block_frame_size + interface_fields_size + 4
                                                 + padded(name_length) + 4);
    append_field(c, interface_description_block);
    append_field(c, size);
    append_field(c, link_type);
    append_field(c, std::uint16_t{0});
    append_field(c, static_cast<std::uint32_t>(snapshot_length));
    append_field(c, option_if_name);
    append_field(c, static_cast<std::uint16_t>(name_length));
    append(c, port, name_length);
    append_padding(c, name_length);
    append_field(c, option_end);
    append_field(c, std::uint16_t{0});
    append_field(c, size);
}

void append_packet(capture_file& c, int interface, std::int64_t stamp_us, const std::uint8_t* bytes,
                   int count, int kept)
{
    const auto size =
        static_cast<std::uint32_t>(block_frame_size + packet_fields_size + padded(kept));
    const auto stamp = static_cast<std::uint64_t>(stamp_us);
    append_field(c, enhanced_packet_block);
    append_field(c, size);
    append_field(c, static_cast<std::uint32_t>(interface));
    append_field(c, static_cast<std::uint32_t>(stamp >> 32));
    append_field(c, static_cast<std::uint32_t>(stamp & 0xFFFFFFFFu));
    append_field(c, static_cast<std::uint32_t>(kept));
    append_field(c, static_cast<std::uint32_t>(count));
    append(c, bytes, kept);
    append_padding(c, kept);
    append_field(c, size);
}

// The frame's time of day, or the last record's when that is later: a port
// swept beside others hands its frames over once its exchange is over,
// after another port's later frame may have gone in.
std::int64_t stamp_of(capture_file& c, std::int64_t at_us)
{
    std::int64_t wall_us = at_us + c.wall_offset_us;
    if (wall_us < c.last_stamp_us)
        wall_us = c.last_stamp_us;
    c.last_stamp_us = wall_us;
    return wall_us;
}

// A reader that does not read holds the buffer's bytes: they go out at the
// pace it takes them, until the deadline.
void write_out_before(capture_file& c, const deadline& until)
{
    for (;;) {
        write_out(c);
        if (c.fd < 0 || c.held == 0 || !wait_for_room(c.fd, until))
            return;
    }
}

// The frames still held, counted back from the end, as every block ends
// with its length. Bytes before the first whole block are a record begun in
// the file and never finished there: a frame lost too, once the header is
// out.
int frames_held(const capture_file& c)
{
    int frames = 0;
    int end = c.held;
    while (end >= block_frame_size) {
        const std::uint32_t length = field_at(c.buffer + end - 4);
        if (length < block_frame_size || length > static_cast<std::uint32_t>(end))
            break;
        end -= static_cast<int>(length);
        if (field_at(c.buffer + end) == enhanced_packet_block)
            ++frames;
    }
    if (end > 0 && c.header_unwritten == 0)
        ++frames;
    return frames;
}

// Opened without waiting and never following a symbolic link; false when
// it cannot be, having said why.
int create_file(const char* path)
{
    // Not blocking: a named pipe nobody reads from would otherwise hold the
    // run before its first port, and every write would wait for its reader.
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd >= 0)
        return fd;
    const int error = errno;
    struct stat link {};
    if (error == ELOOP && lstat(path, &link) == 0 && S_ISLNK(link.st_mode))
        say_capture_is_a_link(path);
    else
        say_capture_not_created(path, error);
    return -1;
}

} // namespace

bool open_capture(capture_file& c, const char* path, const char* const* ports, int port_count,
                  bool ascii)
{
    c.fd = -1;
    c.path = path;
    c.interface_count = 0;
    c.ascii_from = -1;
    c.live = false;
    c.wall_offset_us = 0;
    c.last_stamp_us = 0;
    c.header_unwritten = 0;
    c.dropped = 0;
    c.held = 0;
    if (path == nullptr)
        return true;
    const int fd = create_file(path);
    if (fd < 0)
        return false;
    struct stat status {};
    c.live = fstat(fd, &status) != 0 || !S_ISREG(status.st_mode);
    c.fd = fd;
    c.wall_offset_us = wall_offset_now();
    append_section_header(c);
    for (int i = 0; i < port_count; ++i)
        append_interface(c, ports[i], linktype_user0);
    c.interface_count = port_count;
    if (ascii) {
        c.ascii_from = port_count;
        for (int i = 0; i < port_count; ++i)
            append_interface(c, ports[i], linktype_user1);
        c.interface_count += port_count;
    }
    c.header_unwritten = c.held;
    if (c.live)
        write_out(c);
    return true;
}

int capture_interface(capture_file& c, int port, line_framing framing)
{
    // Fixed once the file is open, but read, as all of it, under its lock.
    capture_guard guard(c);
    if (framing == line_framing::rtu)
        return port;
    return c.ascii_from < 0 ? -1 : c.ascii_from + port;
}

void capture_frame(capture_file& c, int interface, const std::uint8_t* bytes, int count,
                   std::int64_t at_us)
{
    // Ports swept at once share the file: a record goes in whole, stamped
    // in the order it goes in.
    capture_guard guard(c);
    if (c.fd < 0 || count <= 0 || interface < 0 || interface >= c.interface_count)
        return;
    const int kept = count < snapshot_length ? count : snapshot_length;
    const int size = block_frame_size + packet_fields_size + padded(kept);
    if (capture_buffer_size - c.held < size)
        write_out(c);
    if (c.fd < 0)
        return;
    if (capture_buffer_size - c.held < size) {
        ++c.dropped;
        return;
    }
    append_packet(c, interface, stamp_of(c, at_us), bytes, count, kept);
    if (c.live)
        write_out(c);
}

void close_capture(capture_file& c)
{
    capture_guard guard(c);
    if (c.fd < 0)
        return;
    write_out_before(c, deadline{monotonic_us() + final_write_out_us});
    if (c.fd < 0) // the write failed, and said so
        return;
    c.dropped += frames_held(c);
    c.held = 0;
    const int fd = c.fd;
    c.fd = -1;
    // A file system that writes back late (NFS, a full quota) may tell only
    // now that what was written is lost.
    if (close(fd) != 0 && errno != EINTR)
        say_capture_not_written(c.path, errno);
}
