// What the bus serves its slaves through: the pseudo-terminal, or one
// connection of a gateway. The bus reads and writes the descriptor; the
// line tells it what a master has set and what is still in flight, finds
// the requests in what the master sent and frames the replies, as RTU on a
// serial line (in RTU or ASCII) and over RTU-over-TCP, as Modbus TCP behind
// a TCP gateway.
#pragma once

#include "frame.hpp"
#include "framing.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace sim {

struct LineSetting;
struct SlaveSpec;

// What a pty keeps of the setting a master gives the line: the speed,
// whether there are 2 stop bits (CSTOPB) and whether parity is odd
// (PARODD). It forces 8 data bits and clears PARENB, so those cannot be
// seen.
struct LineState {
    unsigned speed = 0; // the termios speed code
    bool two_stop_bits = false;
    bool odd_parity = false;

    bool operator==(const LineState&) const = default;
    bool matches(const LineSetting& line) const;

    // What a pty set to line would keep of it.
    static LineState of(const LineSetting& line);
};

// The baud rate of a termios speed code; 0 for one not known.
unsigned baud_of_speed(unsigned speed);

// A request as a line found it in what the master sent.
struct FramedRequest {
    // All its bytes, as the request log shows them: an ASCII request in its
    // RTU form (the address, the PDU and their CRC), so that a reader of the
    // log need not know the framing.
    std::span<const std::uint8_t> frame;
    std::uint8_t address = 0; // of the slave it is for: the unit id in Modbus TCP
    // nullopt for a PDU that is none of the requests known here, which only
    // a framing that gives the PDU's length (Modbus TCP, ASCII) can bring.
    std::optional<Request> request;
    // The serial framing it came in, which only a slave of that framing
    // understands; nullopt in Modbus TCP, which every slave behind a
    // gateway understands.
    std::optional<Framing> framing;
    std::size_t wire_size = 0; // the characters it took on the line
};

// A reply as it goes onto the line, and when.
struct FramedReply {
    Bytes bytes;
    // How many bytes in front are the transceiver's rather than the slave's:
    // they go out with the first byte, however slowly the rest comes.
    std::size_t junk_size = 0;
    unsigned delay_ms = 0;
    unsigned trickle_ms = 0; // 0: at once, whole
};

// Serves one request; answers whether the line still takes requests.
using RequestTaker = std::function<bool(const FramedRequest&)>;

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

    // Whether a read or a write that failed with error (0: a read found the
    // end of the input) means the master has left, which ends the service
    // of this line. A serial line has no such end: any failure is a fault.
    virtual bool master_left(int error) const = 0;

    // Closes the line: the other end sees it go.
    virtual void hang_up() = 0;

    // Hands the whole requests in input to take, in the order they came, for
    // as long as take answers true. Returns how many bytes at the front of
    // input are done with (the rest may be a request still coming in), or
    // nullopt when the input has lost its framing: nothing after can be
    // told from what went before.
    virtual std::optional<std::size_t> take_requests(std::span<const std::uint8_t> input,
                                                     const RequestTaker& take) const = 0;

    // What slave answers to request, framed for this line.
    virtual FramedReply reply(const SlaveSpec& slave, const FramedRequest& request) const = 0;
    // What the line itself answers to a request for an address that no
    // slave has, if anything: a serial line carries nothing, a gateway may
    // say that no device answered.
    virtual std::optional<FramedReply> reply_for_absent(const FramedRequest& request) const = 0;
};

} // namespace sim
