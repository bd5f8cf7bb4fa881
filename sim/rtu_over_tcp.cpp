/*
 * Takes and answers requests through the serial line's own functions.
 */
#include "rtu_over_tcp.hpp"

#include "serial.hpp"

namespace sim {

std::optional<std::size_t> RtuOverTcpConnection::take_requests(std::span<const std::uint8_t> input,
                                                               const RequestTaker& take) const
{
    // ASCII is not looked for: check_gateway_options refuses such slaves on a gateway.
    return take_serial_requests(input, take, false);
}

FramedReply RtuOverTcpConnection::reply(const SlaveSpec& slave, const FramedRequest& request) const
{
    return serial_reply(slave, request);
}

} // namespace sim
