#include "pty.hpp"

#include "serial.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace sim {
namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

speed_t speed_constant(unsigned baud)
{
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
#ifdef B57600
    case 57600: return B57600;
#endif
#ifdef B115200
    case 115200: return B115200;
#endif
#ifdef B230400
    case 230400: return B230400;
#endif
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B500000
    case 500000: return B500000;
#endif
#ifdef B576000
    case 576000: return B576000;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
#ifdef B1000000
    case 1000000: return B1000000;
#endif
#ifdef B1152000
    case 1152000: return B1152000;
#endif
#ifdef B1500000
    case 1500000: return B1500000;
#endif
#ifdef B2000000
    case 2000000: return B2000000;
#endif
#ifdef B2500000
    case 2500000: return B2500000;
#endif
#ifdef B3000000
    case 3000000: return B3000000;
#endif
#ifdef B3500000
    case 3500000: return B3500000;
#endif
#ifdef B4000000
    case 4000000: return B4000000;
#endif
    default: return B0; // never matches a line a master has opened
    }
}

} // namespace

Pty::Pty()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0)
        fail("posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0)
        fail("unlocking the pseudo-terminal");
    const char* name = ptsname(master_);
    if (name == nullptr)
        fail("ptsname");
    slave_path_ = name;

    // Our own descriptor on the slave side keeps the line open while no
    // master has it: without it the master reads EIO whenever the other end
    // is closed, and chatter would have nowhere to go. It is also how we see
    // the settings the master gives the line. Nothing is ever read from it:
    // every byte on the slave side belongs to the master.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0)
        fail("opening " + slave_path_);

    // Raw, so that chatter written before a master opens the port is neither
    // echoed back to us nor cooked. VMIN=1 differs from what a master in
    // polling mode (VMIN=0) sets, so its first setting is always a change.
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0)
        fail("tcgetattr");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(slave_, TCSANOW, &tio) != 0)
        fail("tcsetattr");
}

Pty::~Pty()
{
    hang_up();
}

LineState LineState::of(const LineSetting& line)
{
    // Data bits and even-versus-no parity cannot be kept: see LineState.
    LineState state;
    state.speed = static_cast<unsigned>(speed_constant(line.baud));
    state.two_stop_bits = line.stop_bits == 2;
    state.odd_parity = line.parity == 'O';
    return state;
}

unsigned baud_of_speed(unsigned speed)
{
    static constexpr unsigned bauds[] = {
        50,   75,   110,   134,   150,   200,    300,    600,    1200,   1800,   2400,
        4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600};
    for (unsigned baud : bauds)
        if (speed_constant(baud) == speed)
            return baud;
    return 0;
}

bool LineState::matches(const LineSetting& line) const
{
    return *this == of(line);
}

std::optional<LineState> Pty::line_state() const
{
    termios tio{};
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0)
        return std::nullopt;
    LineState state;
    state.speed = static_cast<unsigned>(cfgetospeed(&tio));
    state.two_stop_bits = (tio.c_cflag & CSTOPB) != 0;
    state.odd_parity = (tio.c_cflag & PARODD) != 0;
    return state;
}

int Pty::unread_bytes() const
{
    if (slave_ < 0)
        return 0;
    // Bytes written to the master reach the slave's input queue through a
    // kernel work item, so FIONREAD alone can report 0 for a reply that was
    // just written. Polling the slave runs that work first (it reads
    // nothing).
    pollfd fd{};
    fd.fd = slave_;
    fd.events = POLLIN;
    poll(&fd, 1, 0);
    int count = 0;
    if (ioctl(slave_, FIONREAD, &count) != 0)
        return 0;
    return count;
}

void Pty::hang_up()
{
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
    master_ = slave_ = -1;
}

std::optional<std::size_t> Pty::take_requests(std::span<const std::uint8_t> input,
                                              const RequestTaker& take) const
{
    // Either framing may come: each slave answers those of its own.
    return take_serial_requests(input, take, true);
}

FramedReply Pty::reply(const SlaveSpec& slave, const FramedRequest& request) const
{
    return serial_reply(slave, request);
}

Link::Link(std::string path, std::string target)
    : path_(std::move(path)), target_(std::move(target))
{
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        const std::string path = std::exchange(path_, {});
        throw std::runtime_error(path + " exists and is not a symbolic link; not replacing it");
    }
    // Create beside it and rename over, so that a master never finds PATH
    // missing or pointing to a stale terminal halfway through.
    const std::string temporary = path_ + ".kortel-sim-" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(target_.c_str(), temporary.c_str()) != 0) {
        path_.clear();
        fail("creating the symlink " + temporary);
    }
    if (rename(temporary.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        const std::string path = std::exchange(path_, {});
        errno = error;
        fail("creating the symlink " + path);
    }
}

Link::~Link()
{
    if (path_.empty())
        return;
    char buffer[4096];
    const ssize_t n = readlink(path_.c_str(), buffer, sizeof buffer);
    if (n >= 0 && std::string(buffer, static_cast<std::size_t>(n)) == target_)
        unlink(path_.c_str());
}

bool Pty::input_waiting() const
{
    if (master_ < 0)
        return false;
    pollfd fd{};
    fd.fd = master_;
    fd.events = POLLIN;
    return poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

} // namespace sim
