#include "link/rtu_link.h"

#include "common/clock.h"
#include "common/fd_wait.h"
#include "link/speed.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr long settle_after_change_us = 50000;

tcflag_t control_flags(const line_format& line)
{
    tcflag_t flags = CREAD | CLOCAL; // receiver on; no modem lines to wait for
    flags |= line.data_bits == 7 ? CS7 : CS8;
    if (line.parity == 'E' || line.parity == 'e')
        flags |= PARENB;
    else if (line.parity == 'O' || line.parity == 'o')
        flags |= PARENB | PARODD;
    if (line.stop_bits == 2)
        flags |= CSTOPB;
    return flags;
}

// Builds the whole terminal setting from nothing, so no earlier owner of the
// port leaves a flag behind, and applies it at once.
bool apply_line_format(int fd, const line_format& line)
{
    termios settings;
    std::memset(&settings, 0, sizeof settings);
    settings.c_cflag = control_flags(line);
    const speed_t speed = baud_to_speed(line.baud);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    // Raw bytes both ways: no input or output processing, no canonical mode,
    // no echo, no signal characters and no flow control. A read returns what
    // has arrived without waiting for more; the reply wait does the waiting.
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    tcflush(fd, TCIOFLUSH);
    return tcsetattr(fd, TCSANOW, &settings) >= 0;
}

void make_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Sends the request whole, then waits until it has left the port, so the
// reply timeout counts from the end of transmission. Fills the write fields
// of `result` and returns false when the request did not go out whole.
bool send_request(int fd, const std::uint8_t* request, probe_result& result)
{
    const ssize_t written = write(fd, request, request_size);
    const int write_errno = errno;
    if (written > 0)
        tcdrain(fd);
    if (written == static_cast<ssize_t>(request_size))
        return true;
    result.outcome = probe_outcome::write_failed;
    result.bytes_written = static_cast<int>(written);
    result.error_number = written < 0 ? write_errno : 0;
    return false;
}

// Collects the reply into link.reply until the frame is complete, the
// deadline passes or the line goes quiet. Returns the byte count, or -1 when
// the wait or a read failed for good. Sets link.exchange_end_us.
int collect_reply(rtu_link& link, int timeout_ms)
{
    const deadline until = deadline_after_ms(timeout_ms);
    // With a zero or negative timeout the deadline lies before the end of
    // transmission; the line has only been silent since the latter.
    const std::int64_t transmitted_us = monotonic_us();
    const auto ended_now = [&link](int result) {
        link.exchange_end_us = monotonic_us();
        return result;
    };
    int received = 0;
    for (;;) {
        const int ready = wait_readable(link.port_fd, until);
        if (ready < 0) {
            if (errno == EINTR)
                continue; // the deadline stays where it was
            return ended_now(-1);
        }
        if (ready == 0) {
            // Nothing came after the last byte up to the deadline, so the
            // pause counts from the deadline, not from the wake-up that
            // follows it some time later.
            link.exchange_end_us = until.end_us > transmitted_us ? until.end_us : transmitted_us;
            return received;
        }
        const ssize_t got = read(link.port_fd, link.reply + received,
                                 reply_capacity - static_cast<std::size_t>(received));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return ended_now(-1);
        }
        if (got == 0)
            return ended_now(received); // hung up: nothing more will come
        received += static_cast<int>(got);
        // Stop at the frame's announced end rather than at the timeout: an
        // answering slave then costs its reply time, not the whole wait.
        if (reply_complete(link.reply, received))
            return ended_now(received);
    }
}

} // namespace

bool open_port(rtu_link& link, const char* path, const line_format& line)
{
    link.port_path = path;
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "Cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    if (!apply_line_format(fd, line)) {
        std::fprintf(stderr, "tcsetattr failed: %s\n", std::strerror(errno));
        close(fd);
        return false;
    }
    // Opened non-blocking so that a modem line cannot hold up the open; from
    // here on writes block until the request is out.
    make_blocking(fd);
    link.port_fd = fd;
    return true;
}

bool reconfigure_line(rtu_link& link, const line_format& line)
{
    if (!apply_line_format(link.port_fd, line))
        return false;
    sleep_us(settle_after_change_us);
    return true;
}

probe_result probe_address(rtu_link& link, int address, int start_register, int register_count,
                           int timeout_ms)
{
    probe_result result{};
    // A late reply to the previous address may still sit in the input; it
    // must never be read as this address's answer.
    tcflush(link.port_fd, TCIOFLUSH);
    std::uint8_t request[request_size];
    build_read_request(address, start_register, register_count, request);
    if (!send_request(link.port_fd, request, result)) {
        link.exchange_end_us = monotonic_us();
        return result;
    }
    const int received = collect_reply(link, timeout_ms);
    if (received < 0) {
        result.outcome = probe_outcome::read_failed;
        return result;
    }
    if (is_echo(link.reply, received, request)) {
        result.outcome = probe_outcome::invalid_reply;
        result.bytes_received = received;
        return result;
    }
    accept_reply(link.reply, received, address, register_count, result);
    return result;
}

unsigned pause_after_probe_us(int baud)
{
    // 3.5 characters of 11 bits; fast lines use the fixed 1.75 ms rounded up
    // to 2 ms that Modbus prescribes above 19200 baud. A baud of 0 or less
    // (an unsupported value from the command line; the line then runs at
    // 115200) takes the fast-line pause rather than dividing by it.
    if (baud > 19200 || baud <= 0)
        return 2000;
    return static_cast<unsigned>(38500000 / baud);
}

void pause_after_probe(const rtu_link& link, int baud)
{
    // Counted from the end of the exchange rather than from now: the line
    // has been silent since then, and the time it took this process to get
    // here (a wake-up after the deadline, printing) would otherwise be added
    // to every address.
    sleep_until(deadline{link.exchange_end_us + pause_after_probe_us(baud)});
}

void close_port(rtu_link& link)
{
    if (link.port_fd >= 0)
        close(link.port_fd);
    link.port_fd = -1;
}
