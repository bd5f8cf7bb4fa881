#include "rtu.hpp"

namespace sim {

Sighting sight_rtu_request(std::span<const std::uint8_t> rest)
{
    Sighting sighting;
    // Too little to tell the function yet: it may be the longest request.
    if (rest.size() < 2) {
        sighting.kind = Sighting::Kind::partial;
        return sighting;
    }
    const std::size_t size = request_size(rest[1]);
    if (size == 0)
        return sighting;
    if (rest.size() < size) {
        sighting.kind = Sighting::Kind::partial;
        return sighting;
    }
    const auto frame = rest.first(size);
    const auto request = parse_request(frame);
    if (!request)
        return sighting;
    sighting.kind = Sighting::Kind::request;
    sighting.size = size;
    sighting.request = FramedRequest{frame, request->address, request, Framing::rtu, size};
    return sighting;
}

} // namespace sim
