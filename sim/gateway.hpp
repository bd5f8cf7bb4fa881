// kortel-sim as a gateway: takes one connection at a time on the listening
// socket and serves the slaves on it with a bus of its own, so that nothing
// of one connection (a late reply, half a request) reaches the next.
#pragma once

#include "net.hpp"
#include "options.hpp"

#include <chrono>
#include <csignal>

namespace sim {

// Serves until end or until stop becomes non-zero (see Bus::run). After
// --accept-limit connections the listener is closed and the run waits for
// its end. Throws std::system_error.
void serve_gateway(const Options& options, Listener& listener, int log_fd,
                   std::chrono::steady_clock::time_point end, const sigset_t& wait_mask,
                   const volatile std::sig_atomic_t& stop);

} // namespace sim
