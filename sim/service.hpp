// What kortel-sim serves the slaves on: the pseudo-terminal with the link a
// master finds it by, or a gateway's listening socket. Both are set up
// before any fork, so that a failure shows in the exit status of the
// command that was run.
#pragma once

#include "options.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

namespace sim {

class Service {
public:
    virtual ~Service() = default;

    // "ready /dev/pts/N", or "ready KIND HOST:PORT" with the port bound.
    virtual const std::string& ready_line() const = 0;
    // Whether the parent of a background fork prints the ready line after
    // the pid: a gateway on port 0 can be found by it alone.
    virtual bool ready_line_after_pid() const = 0;
    // In the parent of a background fork: what was set up now belongs to
    // the child, and is not to be undone when the parent exits.
    virtual void leave_to_child() = 0;

    // Serves until end or until stop becomes non-zero (see Bus::run).
    // Throws std::system_error.
    virtual void serve(int log_fd, std::chrono::steady_clock::time_point end,
                       const sigset_t& wait_mask, const volatile std::sig_atomic_t& stop) = 0;
};

// The service the options ask for, set up. Throws std::system_error, or
// std::runtime_error for a link that would replace something else.
std::unique_ptr<Service> open_service(const Options& options);

} // namespace sim
