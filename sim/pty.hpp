// The pseudo-terminal pair standing in for the serial line, and the symlink
// through which a master finds it.
#pragma once

#include "line.hpp"
#include "slave.hpp"

#include <optional>
#include <string>

namespace sim {

class Pty final : public Line {
public:
    // Opens the master and keeps its own descriptor on the slave side for
    // its whole life (see the comment in pty.cpp). Throws std::system_error.
    Pty();
    ~Pty() override;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // The master side, which the bus reads and writes.
    int fd() const override { return master_; }
    const std::string& slave_path() const { return slave_path_; }

    bool has_setting() const override { return true; }
    // The line as the master on the other end has set it; nullopt once the
    // line is closed.
    std::optional<LineState> line_state() const override;

    int unread_bytes() const override;
    bool input_waiting() const override;
    // A serial line outlives its masters: the next one to open it finds the
    // slaves still there. Our own descriptor on the slave side keeps it
    // open, so a failure on it is a fault and not a master leaving.
    bool master_left(int) const override { return false; }

    // Closes both ends: the other end sees a hang-up.
    void hang_up() override;

    std::optional<std::size_t> take_requests(std::span<const std::uint8_t> input,
                                             const RequestTaker& take) const override;
    FramedReply reply(const SlaveSpec& slave, const FramedRequest& request) const override;
    // An address with no slave gets no answer, as on any serial line.
    std::optional<FramedReply> reply_for_absent(const FramedRequest&) const override
    {
        return std::nullopt;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// The symlink PATH -> /dev/pts/N, removed on destruction if it still points
// to our terminal.
class Link {
public:
    // Throws std::runtime_error when PATH exists and is not a symlink.
    Link(std::string path, std::string target);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Forget the link without removing it (the parent of a background fork).
    void release() { path_.clear(); }

private:
    std::string path_;
    std::string target_;
};

} // namespace sim
