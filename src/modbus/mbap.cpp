/*
 * Turns RTU frames into Modbus TCP frames and back by trading the CRC for six leading header
 * bytes, and judges whether a received stream starts with the awaited reply.
 */
#include "modbus/mbap.h"

#include "modbus/crc16.h"

#include <cstring>

namespace {

int field(const std::uint8_t* bytes, int at)
{
    return bytes[at] << 8 | bytes[at + 1];
}

// A Modbus TCP frame holds at most 260 bytes: the header and a PDU of 253.
constexpr int longest_frame = 260;

} // namespace

mbap_scan scan_mbap(const std::uint8_t* bytes, int count, std::uint16_t transaction, int unit,
                    std::uint8_t function)
{
    if (count < 6)
        return {mbap_state::incomplete, 0, mbap_fault::none, 0};
    const int follows = field(bytes, 4);
    if (field(bytes, 2) != 0)
        return {mbap_state::broken, 0, mbap_fault::protocol, field(bytes, 2)};
    // At least a unit and a function code must follow, which keeps bytes 6 and 7 readable below;
    // at most 254 bytes may, since 6 + 254 = 260.
    if (follows < 2 || mbap_header_size - 1 + follows > longest_frame)
        return {mbap_state::broken, 0, mbap_fault::length, follows};
    const int length = mbap_header_size - 1 + follows;
    // Whose reply it is gets judged only once the frame is whole, so `other` comes with a length
    // that can be dropped.
    if (count < length)
        return {mbap_state::incomplete, length, mbap_fault::none, 0};
    if (field(bytes, 0) != transaction)
        return {mbap_state::other, length, mbap_fault::transaction, field(bytes, 0)};
    if (bytes[6] != unit)
        return {mbap_state::other, length, mbap_fault::unit, bytes[6]};
    if (bytes[7] != function && bytes[7] != (function | exception_flag))
        return {mbap_state::other, length, mbap_fault::function, bytes[7]};
    return {mbap_state::reply, length, mbap_fault::none, 0};
}

int wrap_in_mbap(std::uint16_t transaction, const std::uint8_t* rtu, int length, std::uint8_t* out)
{
    // An 8-byte read request leaves 6 here and becomes a 12-byte frame.
    const int follows = length - 2; // the unit and the PDU
    out[0] = static_cast<std::uint8_t>(transaction >> 8);
    out[1] = static_cast<std::uint8_t>(transaction & 0xFF);
    out[2] = 0;
    out[3] = 0;
    out[4] = static_cast<std::uint8_t>(follows >> 8);
    out[5] = static_cast<std::uint8_t>(follows & 0xFF);
    std::memcpy(out + 6, rtu, static_cast<std::size_t>(follows));
    return 6 + follows;
}

int unwrap_from_mbap(const std::uint8_t* frame, int length, std::uint8_t* out)
{
    // A 9-byte exception frame keeps 3 bytes, 5 with the CRC.
    const int kept = length - 6; // the unit and the PDU
    std::memcpy(out, frame + 6, static_cast<std::size_t>(kept));
    return append_crc(out, kept);
}
