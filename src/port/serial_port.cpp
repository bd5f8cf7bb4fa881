#include "port/serial_port.h"

#include "common/fd_wait.h"
#include "common/signals.h"
#include "modbus/rtu_timing.h"
#include "port/baud_table.h"
#include "port/port.h"
#include "port/saved_settings.h"
#include "port/termios_line.h"
#include "report/port_messages.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr long settle_after_change_us = 50000;

// Bytes the driver still holds for sending; 0 when it cannot say.
int bytes_queued(int fd)
{
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return queued;
}

// A UART whose queue is empty may still be shifting its last bytes out of
// its FIFO; the line status register says so where the driver has one
// (a pty or a USB adapter has none, and is not asked again).
bool transmitter_busy(port& p)
{
    if (p.serial.no_line_status)
        return false;
    unsigned int status = 0;
    if (ioctl(p.fd, TIOCSERGETLSR, &status) != 0) {
        p.serial.no_line_status = true;
        return false;
    }
    return (status & TIOCSER_TEMT) == 0;
}

// Where the port runs now: the setting asked, or the one it read back.
void note_line_in_force(port& p, const line_setting& asked, line_outcome outcome,
                        const line_setting& running)
{
    p.line_as_asked = outcome == line_outcome::taken;
    p.line_in_force = p.line_as_asked ? asked : running;
    // The framing is the program's, not the driver's: it holds whatever
    // the port took.
    p.line_in_force.framing = asked.framing;
    p.line_in_force.framing_named = asked.framing_named;
    // Replies and silences are timed by the rate the line runs at; one the
    // port cannot name is timed as the rate asked.
    p.line_baud = running_baud(asked.baud, p.options.beyond_115200);
    if (!p.line_as_asked && running.baud > 0)
        p.line_baud = running.baud;
}

// The port already runs at `line` as asked: only the framing, which is the
// program's, may differ.
bool runs_at(const port& p, const line_setting& line)
{
    const line_setting& now = p.line_in_force;
    return p.line_as_asked && now.baud == line.baud && now.data_bits == line.data_bits
           && now.parity == line.parity && now.stop_bits == line.stop_bits;
}

} // namespace

port_opening open_serial_port(port& p, const line_setting& line)
{
    // Non-blocking from here on: a modem line cannot hold up the open, and
    // no write can block past its deadline.
    const int fd = open(p.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        p.open_error = errno;
        say_cannot_open(p.path, p.open_error);
        return port_opening::cannot_open;
    }
    // Two masters on one bus corrupt each other's traffic. The lock is
    // advisory: a program that holds it (a poller, a terminal program that
    // asks for it) keeps the port, and its settings are not touched.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(fd);
        return port_opening::in_use;
    }
    p.serial.saved_ok = tcgetattr(fd, &p.serial.saved) == 0;
    p.serial.saved_slot = p.serial.saved_ok ? keep_saved_settings(fd, p.serial.saved) : -1;
    p.serial.no_line_status = false;
    line_setting running{};
    const line_outcome outcome = apply_line_setting(fd, line, p.options.beyond_115200, running);
    if (p.serial.saved_ok)
        saved_settings_changed(fd, p.serial.saved);
    if (outcome == line_outcome::refused) {
        p.open_error = errno;
        say_line_refused(p.open_error);
        if (p.serial.saved_ok)
            tcsetattr(fd, TCSANOW, &p.serial.saved);
        forget_saved_settings(p.serial.saved_slot);
        close(fd);
        return port_opening::cannot_open;
    }
    p.fd = fd;
    note_line_in_force(p, line, outcome, running);
    p.opened_us = monotonic_us();
    ask_low_latency(fd, p.serial.adapter);
    if (p.options.rs485) {
        const int refused = switch_rs485_on(fd, p.serial.adapter);
        if (refused != 0) {
            close_serial_port(p);
            p.open_error = refused;
            return port_opening::rs485_refused;
        }
    }
    return port_opening::opened;
}

line_change set_serial_line(port& p, const line_setting& line)
{
    // The same line in another framing: nothing to set or settle, and a
    // driver that cannot hold the format (a pty has no parity) refuses to be
    // told it again.
    if (runs_at(p, line)) {
        p.line_in_force.framing = line.framing;
        p.line_in_force.framing_named = line.framing_named;
        return line_change::in_force;
    }
    line_setting running{};
    const line_outcome outcome = apply_line_setting(p.fd, line, p.options.beyond_115200, running);
    if (p.serial.saved_ok)
        saved_settings_changed(p.fd, p.serial.saved);
    if (outcome == line_outcome::refused)
        return line_change::refused;
    note_line_in_force(p, line, outcome, running);
    // A setting the port did not take is not swept: nothing to settle for.
    if (outcome == line_outcome::other_setting)
        return line_change::other_setting;
    sleep_us(settle_after_change_us);
    return line_change::in_force;
}

void close_serial_port(port& p)
{
    restore_adapter(p.fd, p.serial.adapter);
    if (p.serial.saved_ok)
        tcsetattr(p.fd, TCSANOW, &p.serial.saved);
    forget_saved_settings(p.serial.saved_slot);
    close(p.fd);
    p.fd = -1;
    p.serial.saved_ok = false;
    p.serial.saved_slot = -1;
}

send_end send_to_serial(port& p, const std::uint8_t* bytes, int length, const deadline& until)
{
    send_end end{false, -1, 0, false};
    for (;;) {
        const ssize_t written = write(p.fd, bytes, static_cast<std::size_t>(length));
        if (written == length) {
            end.whole = true;
            end.written = length;
            return end;
        }
        if (written >= 0) { // cut short: said as it is, not finished later
            end.written = static_cast<int>(written);
            return end;
        }
        const int error = errno;
        const bool blocked = error == EAGAIN || error == EINTR;
        if (blocked && !stop_requested() && wait_for_room(p.fd, until))
            continue;
        end.error = !blocked ? error : stop_requested() ? EINTR : ETIMEDOUT;
        return end;
    }
}

void discard_serial_input(port& p)
{
    tcflush(p.fd, TCIOFLUSH);
}

std::int64_t serial_transmitted_by_us(port& p, int length)
{
    int queued = bytes_queued(p.fd);
    if (queued == 0 && transmitter_busy(p))
        queued = length;
    return monotonic_us() + characters_us(p.line_baud, queued);
}

bool serial_output_stuck(port& p, const deadline& until)
{
    for (;;) {
        const int queued = bytes_queued(p.fd);
        if (queued == 0)
            return false;
        if (stop_requested() || remaining_us(until) <= 0) {
            tcflush(p.fd, TCOFLUSH);
            return true;
        }
        const std::int64_t drained_us = monotonic_us() + characters_us(p.line_baud, queued);
        sleep_until(deadline{drained_us < until.end_us ? drained_us : until.end_us});
    }
}

bool serial_line_errors(const port& p, line_errors& counted)
{
    serial_icounter_struct counts{};
    if (ioctl(p.fd, TIOCGICOUNT, &counts) != 0)
        return false;
    counted = line_errors{counts.frame, counts.parity};
    return true;
}
