// RTU framing on a stream of bytes, as a serial line carries it and as
// RTU-over-TCP carries it unchanged: finding the requests among what the
// master sent, and the bytes a slave sends back. No I/O: the lines that
// carry RTU hand their framing to these.
#pragma once

#include "line.hpp"

namespace sim {

// Requests are told apart by their function and CRC alone, so bytes that
// form none are skipped one by one: see Line::take_requests. The framing is
// never lost.
std::size_t take_rtu_requests(std::span<const std::uint8_t> input, const RequestTaker& take);

// junk=, the answer and its CRC (spoiled by badcrc), extra=, paced by delay=
// and trickle=.
FramedReply rtu_reply(const SlaveSpec& slave, const FramedRequest& request);

} // namespace sim
