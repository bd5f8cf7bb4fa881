/*
 * Ties either a pseudo-terminal with its link or a listening socket to the loop that serves slaves
 * on it. open_service chooses by whether a gateway is set, and the constructor does the opening
 * and composes the ready line, so serve has only to run. Both classes keep a reference to the
 * options, which must therefore outlive the service.
 */
#include "service.hpp"

#include "bus.hpp"
#include "gateway.hpp"
#include "net.hpp"
#include "pty.hpp"

namespace sim {
namespace {

class PtyService final : public Service {
public:
    explicit PtyService(const Options& options)
        : options_(options), link_(options.link, pty_.slave_path()),
          ready_line_("ready " + pty_.slave_path())
    {
    }

    const std::string& ready_line() const override { return ready_line_; }
    bool ready_line_after_pid() const override { return false; }
    void leave_to_child() override { link_.release(); }

    void serve(int log_fd, std::chrono::steady_clock::time_point end, const sigset_t& wait_mask,
               const volatile std::sig_atomic_t& stop) override
    {
        Bus bus(options_, pty_, log_fd);
        bus.run(end, wait_mask, stop);
    }

private:
    const Options& options_;
    // Must stay declared before link_: members are built in this order, and link_ and ready_line_
    // both take the path from pty_.
    Pty pty_;
    Link link_;
    std::string ready_line_;
};

class GatewayService final : public Service {
public:
    // options.gateway is dereferenced here, so it must hold a value; open_service sees to that.
    explicit GatewayService(const Options& options)
        : options_(options), listener_(options.listen),
          ready_line_(std::string("ready ") + gateway_kind_name(*options.gateway) + " "
                      + listener_.bound())
    {
    }

    const std::string& ready_line() const override { return ready_line_; }
    bool ready_line_after_pid() const override { return true; }
    // The listening socket is the child's as well; closing the parent's
    // copy takes nothing from it.
    void leave_to_child() override {}

    void serve(int log_fd, std::chrono::steady_clock::time_point end, const sigset_t& wait_mask,
               const volatile std::sig_atomic_t& stop) override
    {
        serve_gateway(options_, listener_, log_fd, end, wait_mask, stop);
    }

private:
    const Options& options_;
    Listener listener_;
    std::string ready_line_;
};

} // namespace

std::unique_ptr<Service> open_service(const Options& options)
{
    if (options.gateway)
        return std::make_unique<GatewayService>(options);
    return std::make_unique<PtyService>(options);
}

} // namespace sim
