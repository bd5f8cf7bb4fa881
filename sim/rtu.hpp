// RTU framing on a stream of bytes: a request is known by its function,
// which gives its length, and its CRC. Pure: see serial.hpp.
#pragma once

#include "serial.hpp"

namespace sim {

// What the bytes at the front of rest are in RTU: a request of one of the
// functions known here with a good CRC, the start of one (its function
// says more bytes than have come), or none. A request's frame points into
// rest.
Sighting sight_rtu_request(std::span<const std::uint8_t> rest);

} // namespace sim
