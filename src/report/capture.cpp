#include "report/capture.h"

#include "common/clock.h"
#include "report/capture_messages.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// Its own lock, apart from standard output's: a record may be written while
// a found line is.
pthread_mutex_t capture_lock = PTHREAD_MUTEX_INITIALIZER;

struct capture_guard {
    capture_guard() { pthread_mutex_lock(&capture_lock); }
    ~capture_guard() { pthread_mutex_unlock(&capture_lock); }
    capture_guard(const capture_guard&) = delete;
    capture_guard& operator=(const capture_guard&) = delete;
};

// The classic pcap file's fields, in the writer's own byte order: the
// magic number tells a reader which order that is, and that timestamps
// count microseconds.
constexpr std::uint32_t pcap_magic = 0xa1b2c3d4;
constexpr std::uint16_t pcap_version_major = 2;
constexpr std::uint16_t pcap_version_minor = 4;
constexpr std::uint32_t snapshot_length = 65535;
constexpr std::uint32_t linktype_user0 = 147;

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

// Writes all `count` bytes; 0, or the reason when the file took fewer.
int write_whole(int fd, const std::uint8_t* bytes, int count)
{
    while (count > 0) {
        const ssize_t written = write(fd, bytes, static_cast<std::size_t>(count));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return EIO;
        bytes += written;
        count -= static_cast<int>(written);
    }
    return 0;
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

void write_out(capture_file& c)
{
    if (c.fd < 0 || c.held == 0)
        return;
    const int error = write_whole(c.fd, c.buffer, c.held);
    c.held = 0;
    if (error != 0)
        give_up(c, error);
}

// Adds bytes to the buffer, writing it out each time it fills; a record
// may thus straddle two writes, which a file does not mind.
void append(capture_file& c, const void* data, int count)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (count > 0 && c.fd >= 0) {
        const int room = capture_buffer_size - c.held;
        if (room == 0) {
            write_out(c);
            continue;
        }
        const int taken = count < room ? count : room;
        std::memcpy(c.buffer + c.held, bytes, static_cast<std::size_t>(taken));
        c.held += taken;
        bytes += taken;
        count -= taken;
    }
}

template <typename T> void append_field(capture_file& c, T value)
{
    append(c, &value, static_cast<int>(sizeof value));
}

void append_file_header(capture_file& c)
{
    append_field(c, pcap_magic);
    append_field(c, pcap_version_major);
    append_field(c, pcap_version_minor);
    append_field(c, std::int32_t{0});  // thiszone: timestamps are UTC
    append_field(c, std::uint32_t{0}); // sigfigs
    append_field(c, snapshot_length);
    append_field(c, linktype_user0);
}

} // namespace

bool open_capture(capture_file& c, const char* path)
{
    c.fd = -1;
    c.path = path;
    c.held = 0;
    c.wall_offset_us = 0;
    if (path == nullptr)
        return true;
    // Not blocking at open: a named pipe nobody reads from would otherwise
    // hold the run before its first port. Writes then block as usual, so
    // that each goes out whole.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        say_capture_not_created(path, errno);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    c.fd = fd;
    c.wall_offset_us = wall_offset_now();
    append_file_header(c);
    return true;
}

void capture_frame(capture_file& c, const std::uint8_t* bytes, int count, std::int64_t at_us)
{
    // Ports swept at once share the file: a record goes in whole.
    capture_guard guard;
    if (c.fd < 0 || count <= 0)
        return;
    std::int64_t wall_us = at_us + c.wall_offset_us;
    if (wall_us < 0)
        wall_us = 0;
    const std::uint32_t kept = static_cast<std::uint32_t>(count) < snapshot_length
                                   ? static_cast<std::uint32_t>(count)
                                   : snapshot_length;
    append_field(c, static_cast<std::uint32_t>(wall_us / 1000000));
    append_field(c, static_cast<std::uint32_t>(wall_us % 1000000));
    append_field(c, kept);
    append_field(c, static_cast<std::uint32_t>(count));
    append(c, bytes, static_cast<int>(kept));
}

void close_capture(capture_file& c)
{
    if (c.fd < 0)
        return;
    write_out(c);
    if (c.fd < 0) // the write failed, and said so
        return;
    const int fd = c.fd;
    c.fd = -1;
    // A file system that writes back late (NFS, a full quota) may tell only
    // now that what was written is lost.
    if (close(fd) != 0 && errno != EINTR)
        say_capture_not_written(c.path, errno);
}
