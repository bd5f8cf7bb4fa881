#include "modbus_tcp.hpp"

#include "mbap.hpp"
#include "slave.hpp"

namespace sim {

ModbusTcpConnection::ModbusTcpConnection(int fd, bool absent_silent, unsigned absent_delay_ms)
    : Connection(fd), absent_silent_(absent_silent), absent_delay_ms_(absent_delay_ms)
{
}

std::optional<std::size_t> ModbusTcpConnection::take_requests(std::span<const std::uint8_t> input,
                                                              const RequestTaker& take) const
{
    // The length field frames the stream: a frame may come in pieces, or
    // several in one read.
    std::size_t pos = 0;
    bool taking = true;
    while (taking) {
        const auto rest = input.subspan(pos);
        const auto size = mbap_frame_size(rest);
        // No frame has that length: a gateway drops such a connection.
        if (!size)
            return std::nullopt;
        if (*size == 0 || rest.size() < *size)
            break;
        const auto frame = rest.first(*size);
        const MbapFrame mbap = parse_mbap(frame);
        if (mbap.protocol == 0)
            taking = take(FramedRequest{frame, mbap.unit, parse_pdu(mbap.unit, mbap.pdu),
                                        std::nullopt, frame.size()});
        pos += *size;
    }
    return pos;
}

FramedReply ModbusTcpConnection::reply(const SlaveSpec& slave, const FramedRequest& request) const
{
    const MbapFrame mbap = parse_mbap(request.frame);
    // The answer's address byte becomes the unit id, so from= applies.
    const Bytes answer =
        request.request ? build_answer(slave, *request.request) : build_refusal(slave, mbap.pdu);
    return FramedReply{mbap_frame(mbap.transaction, answer[0], std::span(answer).subspan(1)), 0,
                       slave.delay_ms, slave.trickle_ms};
}

std::optional<FramedReply> ModbusTcpConnection::reply_for_absent(const FramedRequest& request) const
{
    if (absent_silent_)
        return std::nullopt;
    // No device behind the gateway answers: once its own wait for one is
    // over, the gateway says so itself.
    const MbapFrame mbap = parse_mbap(request.frame);
    const Bytes pdu = {static_cast<std::uint8_t>(mbap.pdu[0] | exception_flag),
                       gateway_target_failed};
    return FramedReply{mbap_frame(mbap.transaction, mbap.unit, pdu), 0, absent_delay_ms_, 0};
}

} // namespace sim
