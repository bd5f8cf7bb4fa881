#include "rtu.hpp"

#include "slave.hpp"

namespace sim {

std::size_t take_rtu_requests(std::span<const std::uint8_t> input, const RequestTaker& take)
{
    // The function tells how long a request is. One cut short, its rest
    // still on the way, may lie before a shorter request that is whole
    // already: that one is answered at once, as a slave would after the
    // silence that ends it, and the bytes before it are given up.
    std::size_t pos = 0;
    std::optional<std::size_t> incomplete; // the first place a request may still be coming in
    bool taking = true;
    while (taking && pos < input.size()) {
        const std::size_t left = input.size() - pos;
        const std::size_t size = left < 2 ? max_request_size : request_size(input[pos + 1]);
        if (size != 0 && left < size && !incomplete)
            incomplete = pos;
        if (size == 0 || left < size) {
            ++pos;
            continue;
        }
        const auto frame = input.subspan(pos, size);
        if (const auto request = parse_request(frame)) {
            taking = take(FramedRequest{frame, request->address, request});
            pos += size;
            incomplete.reset();
        } else {
            ++pos;
        }
    }
    return incomplete.value_or(pos);
}

FramedReply rtu_reply(const SlaveSpec& slave, const FramedRequest& request)
{
    // RTU framing finds nothing but requests it knows (see above).
    return FramedReply{build_reply(slave, *request.request), slave.junk.size(), slave.delay_ms,
                       slave.trickle_ms};
}

} // namespace sim
