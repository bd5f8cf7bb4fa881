/*
 * Builds, checks and finds Modbus RTU frames, keeping no state between calls. Incoming requests go
 * through parse_request(), which checks length and CRC and passes the bare PDU to parse_pdu(); a
 * PDU that came without a CRC can enter there directly. Both rely on request_size() for the
 * lengths. holds_reply() and holds_frame() instead search a run of bytes for a frame at any
 * offset, with the CRC as the final test.
 */
#include "frame.hpp"

namespace sim {

// Works bit by bit, lowest bit first, from 0xFFFF, which is also the result for no data. The bytes
// 01 03 00 00 00 01 give 0x0A84.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data)
{
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // Must be read before the shift drops it.
            const bool lsb = (crc & 1U) != 0;
            crc = static_cast<std::uint16_t>(crc >> 1);
            if (lsb)
                crc ^= 0xA001;
        }
    }
    return crc;
}

void append_crc(Bytes& frame)
{
    const std::uint16_t crc = crc16_modbus(frame);
    // Low byte first, unlike the other 16-bit fields of a frame: 0x0A84 is sent as 84 0A.
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool crc_matches(std::span<const std::uint8_t> frame)
{
    // Asks for at least one byte before the CRC and keeps the subtraction below from wrapping.
    if (frame.size() < 3)
        return false;
    const std::uint16_t crc = crc16_modbus(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

// Counts the whole frame, with address and CRC: a read has 1 + 1 + 2 + 2 + 2 = 8 bytes. 0 means
// the function is not known, and no request has that size.
std::size_t request_size(std::uint8_t function)
{
    switch (function) {
    case read_coils:
    case read_discrete_inputs:
    case read_holding_registers:
    case read_input_registers: return 8;
    case encapsulated_interface: return 7;
    case report_server_id: return 4;
    default: return 0;
    }
}

std::optional<Request> parse_request(std::span<const std::uint8_t> bytes)
{
    // The order matters: bytes[1] may be read only once two bytes are there.
    if (bytes.size() < 2 || bytes.size() != request_size(bytes[1]) || !crc_matches(bytes))
        return std::nullopt;
    return parse_pdu(bytes[0], bytes.subspan(1, bytes.size() - 3));
}

// The length check guards the indexing below: a read has 5 PDU bytes, an identification request 4.
// The count is not checked for range, so 0 passes too.
std::optional<Request> parse_pdu(std::uint8_t address, std::span<const std::uint8_t> pdu)
{
    // The address and the CRC are what a request has beyond its PDU.
    if (pdu.empty() || pdu.size() + 3 != request_size(pdu[0])
        || (pdu[0] == encapsulated_interface && pdu[1] != mei_device_identification))
        return std::nullopt;
    Request request;
    request.address = address;
    request.function = pdu[0];
    if (is_read(request.function)) {
        request.start = static_cast<std::uint16_t>(pdu[1] << 8 | pdu[2]);
        request.count = static_cast<std::uint16_t>(pdu[3] << 8 | pdu[4]);
    } else if (request.function == encapsulated_interface) {
        request.read_code = pdu[2];
        request.object_id = pdu[3];
    }
    return request;
}

bool is_read(std::uint8_t function)
{
    return function == read_coils || function == read_discrete_inputs
           || function == read_holding_registers || function == read_input_registers;
}

bool reads_bits(std::uint8_t function)
{
    return function == read_coils || function == read_discrete_inputs;
}

// A reply counts only if it ends beyond the first after bytes, so one that lies wholly within them
// is passed over.
bool holds_reply(std::span<const std::uint8_t> bytes, std::size_t after)
{
    for (std::size_t start = 0; start + 2 < bytes.size(); ++start) {
        const std::uint8_t function = bytes[start + 1];
        // Its objects give the length of an identification reply, each
        // with its own length byte: any run with a good CRC is taken for
        // one, however a master might count them.
        if (function == encapsulated_interface) {
            for (std::size_t end = start + 4; end <= bytes.size(); ++end)
                if (end > after && crc_matches(bytes.subspan(start, end - start)))
                    return true;
            continue;
        }
        std::size_t size = 0;
        const std::uint8_t plain = function & static_cast<std::uint8_t>(~exception_flag);
        const bool known =
            is_read(plain) || plain == report_server_id || plain == encapsulated_interface;
        // An exception has a fixed size: address, flagged function, code and CRC.
        if (known && (function & exception_flag) != 0)
            size = 5;
        else if (is_read(function) || function == report_server_id)
            size = 5 + std::size_t{bytes[start + 2]};
        else
            continue;
        if (start + size <= bytes.size() && start + size > after
            && crc_matches(bytes.subspan(start, size)))
            return true;
    }
    return false;
}

// Casts a wider net than holds_reply(): it also takes requests, any unflagged function but 0 in 8
// bytes, and any flagged one in 5.
bool holds_frame(std::span<const std::uint8_t> bytes, std::size_t after)
{
    if (holds_reply(bytes, after))
        return true;
    constexpr std::size_t register_read_size = 8;
    constexpr std::size_t exception_size = 5;
    for (std::size_t start = 0; start + 2 < bytes.size(); ++start) {
        const std::uint8_t function = bytes[start + 1];
        // A size of 0 means that the form does not apply. Function 6, a single write, is tried at
        // 8 bytes although request_size() does not know it.
        for (const std::size_t size :
             {function != 0 && function < exception_flag ? register_read_size : 0,
              request_size(function), function > exception_flag ? exception_size : 0})
            if (size != 0 && start + size <= bytes.size() && start + size > after
                && crc_matches(bytes.subspan(start, size)))
                return true;
    }
    return false;
}

std::string hex_line(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string line;
    // Two digits and a space per byte, one character more than needed.
    line.reserve(bytes.size() * 3);
    for (std::uint8_t byte : bytes) {
        if (!line.empty())
            line += ' ';
        line += digits[byte >> 4];
        line += digits[byte & 0x0F];
    }
    return line;
}

} // namespace sim
