// A serial line's stream of bytes, as the pty carries it and as
// RTU-over-TCP carries it unchanged: finding the requests among what the
// master sent, in RTU or in ASCII, and the bytes a slave sends back in its
// own framing. No I/O: the lines that carry a serial stream hand their
// framing to these.
#pragma once

#include "line.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

// What a framing makes of the bytes from some place in the stream on.
struct Sighting {
    enum class Kind {
        none,    // no request of this framing starts here
        partial, // one may: its rest may still be on the way
        request, // a whole one, with a good check
    };
    Kind kind = Kind::none;
    std::size_t size = 0;  // of a request: the bytes it takes in the stream
    FramedRequest request; // of a request: what the bus is handed
};

// Hands the requests in input to take, in the order they came, for as long
// as take answers true, and returns how many bytes at the front are done
// with (see Line::take_requests): RTU requests always, ASCII ones as well
// when with_ascii. Requests are told apart by their framing and check
// alone, so bytes that form none are skipped one by one. One cut short,
// its rest still on the way, may lie before another that is whole already:
// that one is taken at once, as a slave would answer it, and the bytes
// before it are given up. The framing is never lost.
std::size_t take_serial_requests(std::span<const std::uint8_t> input, const RequestTaker& take,
                                 bool with_ascii);

// What slave sends back to request, a request of its own framing: junk=,
// the answer framed (its check spoiled by badcrc), extra=, paced by delay=
// and trickle=.
FramedReply serial_reply(const SlaveSpec& slave, const FramedRequest& request);

} // namespace sim
