// The pseudo-terminal pair standing in for the serial line, and the symlink
// through which a master finds it.
#pragma once

#include "slave.hpp"

#include <optional>
#include <string>

namespace sim {

// What a pty keeps of the setting a master gives the line: the speed,
// whether there are 2 stop bits (CSTOPB) and whether parity is odd
// (PARODD). It forces 8 data bits and clears PARENB, so those cannot be
// seen.
struct LineState {
    unsigned speed = 0;  // the termios speed code
    bool two_stop_bits = false;
    bool odd_parity = false;

    bool operator==(const LineState&) const = default;
    bool matches(const LineSetting& line) const;
};

class Pty {
public:
    // Opens the master and keeps its own descriptor on the slave side for
    // its whole life (see the comment in pty.cpp). Throws std::system_error.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }

    // The line as the master on the other end has set it; nullopt once the
    // line is closed.
    std::optional<LineState> line_state() const;

    // Bytes written to the line that the other end has not read yet.
    int unread_bytes() const;
    // Whether the other end has written bytes that the bus has not read.
    bool input_waiting() const;

    // Closes both ends: the other end sees a hang-up.
    void hang_up();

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

}  // namespace sim
