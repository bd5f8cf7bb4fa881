// Modbus TCP framing: the MBAP header in front of a PDU. Pure.
#pragma once

#include "frame.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace sim {

// Transaction id (2 bytes), protocol id (2), length (2), unit id (1): the
// length counts the unit id and the PDU that follows it.
constexpr std::size_t mbap_header_size = 7;
constexpr std::uint8_t gateway_target_failed = 0x0B;

struct MbapFrame {
    std::uint16_t transaction = 0;
    std::uint16_t protocol = 0;
    std::uint8_t unit = 0;
    std::span<const std::uint8_t> pdu;
};

// How many bytes the frame at the start of bytes takes, header included;
// 0 while too little has come to tell. nullopt for a length that no frame
// can have (no PDU at all, or one past the 253 bytes a PDU may hold): the
// stream has lost its framing.
std::optional<std::size_t> mbap_frame_size(std::span<const std::uint8_t> bytes);

// The fields of a whole frame, as mbap_frame_size measured it.
MbapFrame parse_mbap(std::span<const std::uint8_t> frame);

// The frame that carries pdu from unit under transaction, protocol id 0.
Bytes mbap_frame(std::uint16_t transaction, std::uint8_t unit, std::span<const std::uint8_t> pdu);

} // namespace sim
