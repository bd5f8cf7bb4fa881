// What the bus serves its slaves through: the pseudo-terminal, or one
// connection of a gateway. The bus reads and writes the descriptor; the
// line tells it what a master has set and what is still in flight.
#pragma once

#include <optional>

namespace sim {

struct LineSetting;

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

class Line {
public:
    virtual ~Line() = default;

    // The non-blocking descriptor the bus reads and writes; -1 once closed.
    virtual int fd() const = 0;

    // Whether a master can set a speed, stop bits and parity at all. A
    // network connection has no such setting: line= slaves answer on it
    // whatever they name.
    virtual bool has_setting() const = 0;
    // The setting in force; nullopt when there is none or the line is closed.
    virtual std::optional<LineState> line_state() const = 0;

    // Bytes written to the line that the other end has not taken yet.
    virtual int unread_bytes() const = 0;
    // Whether the other end has written bytes that the bus has not read.
    virtual bool input_waiting() const = 0;

    // Closes the line: the other end sees it go.
    virtual void hang_up() = 0;
};

}  // namespace sim
