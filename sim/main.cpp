// kortel-sim: simulated Modbus RTU or ASCII slaves on a pseudo-terminal, or
// behind a simulated Modbus TCP or RTU-over-TCP gateway.
#include "help.hpp"
#include "options.hpp"
#include "service.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// The handler stores to this between any two instructions, which only a volatile sig_atomic_t
// allows without a lock; serve() hands it to the service together with the mask to wait under.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int)
{
    stop_requested = 1;
}

// The stop signals stay blocked except while the bus waits for something to
// happen, so a signal can never slip in between checking the flag and
// going to sleep.
sigset_t install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);
    // With SIGPIPE ignored, a write to a connection the master has closed fails with EPIPE, which
    // Connection::master_left reads as the end of that connection, instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, sig);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &stops, &previous);
    // The caller may have started us with a stop signal already blocked, so these are taken out of
    // the mask to wait under; whatever else was blocked stays so.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&previous, sig);
    return previous;
}

// Goes on after a short write and retries one a signal interrupted. On a failed write, errno is
// still that of write() when this returns, and PidFile reports it.
bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Keeps the pid file for as long as the object lives: the constructor writes the pid and a
// newline, the destructor removes the file only if it still holds exactly that. An empty path
// turns both into nothing.
class PidFile {
public:
    explicit PidFile(std::string path) : path_(std::move(path))
    {
        if (path_.empty())
            return;
        pid_ = std::to_string(getpid());
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !write_all(fd, pid_ + "\n")) {
            // close() may change errno, so it is saved first. The descriptor has to be closed here
            // because no destructor runs for an object whose constructor throws.
            const int error = errno;
            if (fd >= 0)
                close(fd);
            throw std::system_error(error, std::generic_category(),
                                    "writing the pid file " + path_);
        }
        close(fd);
    }
    ~PidFile()
    {
        if (path_.empty())
            return;
        // Leave it alone if another simulator has taken the name since.
        char buffer[32] = {};
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        const ssize_t n = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == pid_ + "\n")
            unlink(path_.c_str());
    }
    // A copy going out of scope would remove the file while the original still serves.
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

private:
    std::string path_;
    std::string pid_;
};

void detach_standard_streams()
{
    // A parent reading our stdout or stderr through a pipe (as $(...) does)
    // would otherwise wait for the serving process to end.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        dup2(null, fd);
    close(null);
}

int serve(const sim::Options& options)
{
    // Comes before the fork so that the child inherits the handlers and the blocked signals; a
    // stop during the start stays pending until the service waits.
    const sigset_t wait_mask = install_signal_handlers();

    const auto service = sim::open_service(options);
    int log_fd = -1;
    if (!options.log.empty()) {
        log_fd = open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "opening the log " + options.log);
    }

    // The child writes one byte here once it is ready. If it dies first, the pipe closes and the
    // parent reads 0 bytes, hence the failure message.
    int ready_pipe[2] = {-1, -1};
    if (options.background) {
        if (pipe(ready_pipe) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        // Text still buffered would be copied by the fork and could be printed twice.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        if (child > 0) {
            service->leave_to_child();
            // While the parent held its own write end open, the read below would never see the end
            // of a dead child's pipe.
            close(ready_pipe[1]);
            char byte = 0;
            ssize_t n;
            do
                n = read(ready_pipe[0], &byte, 1);
            while (n < 0 && errno == EINTR);
            if (n != 1) {
                std::fprintf(stderr, "kortel-sim: the background process failed to start\n");
                return 1;
            }
            std::printf("%ld\n", static_cast<long>(child));
            if (service->ready_line_after_pid())
                std::printf("%s\n", service->ready_line().c_str());
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        close(ready_pipe[0]);
        // Out of the caller's session, the child no longer gets the SIGHUP of a closing terminal.
        setsid();
    }

    // Made after the fork, so that getpid() names the serving process, and before the ready byte,
    // so that the file is complete when the parent exits. A failure still reaches stderr, not yet
    // detached.
    PidFile pid_file(options.pid_file);
    if (options.background) {
        detach_standard_streams();
        if (!write_all(ready_pipe[1], "r"))
            return 1;
        close(ready_pipe[1]);
    } else {
        std::printf("%s\n", service->ready_line().c_str());
        std::fflush(stdout);
    }

    const auto end = std::chrono::steady_clock::now()
                     + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(options.lifetime_s));
    service->serve(log_fd, end, wait_mask, stop_requested);
    if (log_fd >= 0)
        close(log_fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    sim::Options options;
    try {
        options = sim::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const sim::UsageError& error) {
        std::fprintf(stderr, "kortel-sim: %s\nTry 'kortel-sim --help'.\n", error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(sim::help_text(), stdout);
        return 0;
    }
    // Replies timed to the line's own time must not run late by the
    // kernel's timer slack, 50 us by default: ask for the least.
    if (options.wire_time)
        prctl(PR_SET_TIMERSLACK, 1UL);
    // Unwinding has already removed the pid file when the message is printed. Failures here exit
    // with 1, bad usage with 2.
    try {
        return serve(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kortel-sim: %s\n", error.what());
        return 1;
    }
}
