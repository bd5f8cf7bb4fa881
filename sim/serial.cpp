#include "serial.hpp"

#include "ascii.hpp"
#include "rtu.hpp"
#include "slave.hpp"

namespace sim {

std::size_t take_serial_requests(std::span<const std::uint8_t> input, const RequestTaker& take,
                                 bool with_ascii)
{
    // No byte of an ASCII frame is a function RTU knows, and no RTU request
    // starts with ':' followed by a hex digit: at any place one framing at
    // most sees a request.
    Bytes rtu_form; // an ASCII request's, which the request taken points into
    std::size_t pos = 0;
    std::optional<std::size_t> incomplete; // the first place a request may still be coming in
    bool taking = true;
    while (taking && pos < input.size()) {
        const auto rest = input.subspan(pos);
        Sighting sighting = sight_rtu_request(rest);
        if (with_ascii && sighting.kind != Sighting::Kind::request) {
            Sighting ascii = sight_ascii_request(rest, rtu_form);
            if (ascii.kind != Sighting::Kind::none)
                sighting = ascii;
        }
        switch (sighting.kind) {
        case Sighting::Kind::none: ++pos; break;
        case Sighting::Kind::partial:
            if (!incomplete)
                incomplete = pos;
            ++pos;
            break;
        case Sighting::Kind::request:
            taking = take(sighting.request);
            pos += sighting.size;
            incomplete.reset();
            break;
        }
    }
    return incomplete.value_or(pos);
}

FramedReply serial_reply(const SlaveSpec& slave, const FramedRequest& request)
{
    // Only ASCII finds a PDU it does not know (see FramedRequest), and the
    // frame holds it in RTU form.
    Bytes answer = request.request
                       ? build_answer(slave, *request.request)
                       : build_refusal(slave, request.frame.subspan(1, request.frame.size() - 3));
    return FramedReply{serial_frame(slave, std::move(answer)), slave.junk.size(), slave.delay_ms,
                       slave.trickle_ms};
}

} // namespace sim
