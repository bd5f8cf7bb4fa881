// A connection of an RTU-over-TCP gateway: the stream carries what the
// serial line would, CRC and all, so it is framed as the line is.
#pragma once

#include "net.hpp"

namespace sim {

class RtuOverTcpConnection final : public Connection {
public:
    using Connection::Connection;

    std::optional<std::size_t> take_requests(std::span<const std::uint8_t> input,
                                             const RequestTaker& take) const override;
    FramedReply reply(const SlaveSpec& slave, const FramedRequest& request) const override;
    // The gateway passes the bytes on and adds none of its own: an address
    // with no slave gets no answer, as on the line.
    std::optional<FramedReply> reply_for_absent(const FramedRequest&) const override
    {
        return std::nullopt;
    }
};

} // namespace sim
