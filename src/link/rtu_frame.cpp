/*
 * Builds the 8-byte Modbus RTU read request and judges the bytes that come back, keeping no state
 * between calls. reply_complete() only tells when to stop gathering and checks neither address nor
 * CRC; accept_reply() does that and extracts the registers. is_echo() recognises the request
 * itself coming back.
 */
#include "link/rtu_frame.h"

#include "link/crc16.h"

#include <cstring>

namespace {

constexpr std::uint8_t read_holding_registers = 0x03;
constexpr std::uint8_t exception_flag = 0x80;
constexpr int frame_overhead = 5; // address, function, byte count, CRC

int announced_length(const std::uint8_t* reply)
{
    // Two registers make a byte count of 4, so a frame of 9 bytes.
    return reply[2] + frame_overhead;
}

bool crc_matches(const std::uint8_t* frame, int length)
{
    const unsigned carried = frame[length - 2] | (frame[length - 1] << 8);
    return modbus_crc16(frame, static_cast<std::size_t>(length - 2)) == carried;
}

} // namespace

void build_read_request(int address, int start_register, int register_count,
                        std::uint8_t request[request_size])
{
    request[0] = static_cast<std::uint8_t>(address);
    request[1] = read_holding_registers;
    request[2] = static_cast<std::uint8_t>((start_register >> 8) & 0xFF);
    request[3] = static_cast<std::uint8_t>(start_register & 0xFF);
    request[4] = static_cast<std::uint8_t>((register_count >> 8) & 0xFF);
    request[5] = static_cast<std::uint8_t>(register_count & 0xFF);
    const std::uint16_t crc = modbus_crc16(request, 6);
    request[6] = static_cast<std::uint8_t>(crc & 0xFF);
    request[7] = static_cast<std::uint8_t>(crc >> 8);
}

bool reply_complete(const std::uint8_t* reply, int received)
{
    // A byte count above 251 announces more than the buffer holds; without this limit such a reply
    // would never be complete.
    if (received >= static_cast<int>(reply_capacity))
        return true;
    if (received < frame_overhead)
        return false;
    // An exception reply is five bytes, with its code where the byte count would be: code 2 would
    // otherwise announce 7 bytes.
    if (reply[1] & exception_flag)
        return true;
    return received >= announced_length(reply);
}

void accept_reply(const std::uint8_t* reply, int received, int address, int register_count,
                  probe_result& result)
{
    result.bytes_received = received;
    result.value_count = 0;
    // The length test comes first because the later ones index into the frame. Surplus bytes fail
    // as missing ones do, and an exception reply ends as invalid_reply.
    const bool accepted = received >= frame_overhead
                          && reply[0] == static_cast<std::uint8_t>(address)
                          && received == announced_length(reply) && crc_matches(reply, received)
                          && reply[1] == read_holding_registers;
    if (!accepted) {
        result.outcome = received > 0 ? probe_outcome::invalid_reply : probe_outcome::silent;
        return;
    }
    result.outcome = probe_outcome::answered;
    const int carried = reply[2] / 2;
    // A reply may carry fewer or more registers than asked for; the smaller count is kept.
    result.value_count = carried < register_count ? carried : register_count;
    for (int i = 0; i < result.value_count; ++i)
        result.values[i] = static_cast<std::uint16_t>((reply[3 + 2 * i] << 8) | reply[4 + 2 * i]);
}

bool is_echo(const std::uint8_t* reply, int received, const std::uint8_t request[request_size])
{
    if (received <= 0)
        return false;
    // A partial echo matches too, and bytes past the eighth are ignored.
    const std::size_t compared = static_cast<std::size_t>(received) < request_size
                                     ? static_cast<std::size_t>(received)
                                     : request_size;
    return std::memcmp(reply, request, compared) == 0;
}
