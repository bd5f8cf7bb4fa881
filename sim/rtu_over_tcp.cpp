#include "rtu_over_tcp.hpp"

#include "rtu.hpp"

namespace sim {

std::optional<std::size_t> RtuOverTcpConnection::take_requests(std::span<const std::uint8_t> input,
                                                               const RequestTaker& take) const
{
    return take_rtu_requests(input, take);
}

FramedReply RtuOverTcpConnection::reply(const SlaveSpec& slave, const FramedRequest& request) const
{
    return rtu_reply(slave, request);
}

} // namespace sim
