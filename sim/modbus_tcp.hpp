// A connection of a Modbus TCP gateway: MBAP frames, each request answered
// in a frame of its own with the request's transaction id, and the
// gateway's own exception for a unit that no slave is.
#pragma once

#include "net.hpp"

namespace sim {

class ModbusTcpConnection final : public Connection {
public:
    // Takes over fd. A request for a unit with no slave gets exception 11
    // absent_delay_ms after it came, or nothing at all when absent_silent.
    ModbusTcpConnection(int fd, bool absent_silent, unsigned absent_delay_ms);

    // Frames of another protocol id than 0 are not Modbus and are passed
    // over; a length that no frame can have loses the framing.
    std::optional<std::size_t> take_requests(std::span<const std::uint8_t> input,
                                             const RequestTaker& take) const override;
    // None of what a serial line adds (junk=, badcrc, extra=) applies.
    FramedReply reply(const SlaveSpec& slave, const FramedRequest& request) const override;
    std::optional<FramedReply> reply_for_absent(const FramedRequest& request) const override;

private:
    bool absent_silent_;
    unsigned absent_delay_ms_;
};

} // namespace sim
