// Fuzzes what the link does with the bytes that came back for a request: the
// test that ends the reply wait (reply_complete) and the acceptance and
// decoding of a Read Holding Registers reply (accept_reply).
//
// Input: one byte for the probed address, one for the register count asked
// for, then the bytes that arrived (at most the 256 of the receive buffer).
// The bytes sit in a heap block of exactly their size, so a read of a byte
// that did not arrive is an AddressSanitizer report.
#include "link/rtu_frame.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A byte in [low, high] stands for itself, so that seeds stay readable;
// any other byte is folded into the range.
int within(std::uint8_t byte, int low, int high)
{
    if (byte >= low && byte <= high)
        return byte;
    return low + byte % (high - low + 1);
}

// When the wait may stop, from the frame layouts alone: a full buffer, the
// fifth byte of an exception reply, or byte count + 5 bytes.
bool whole_frame(const std::uint8_t* bytes, int received)
{
    if (received >= static_cast<int>(reply_capacity))
        return true;
    if (received < 5)
        return false;
    return (bytes[1] & 0x80) != 0 || received >= bytes[2] + 5;
}

// What may be accepted: exactly byte count + 5 bytes, from the probed
// address, function 3, with the CRC over all but the last two bytes.
bool acceptable(const std::uint8_t* bytes, int received, int address)
{
    return received >= 5 && bytes[0] == address && bytes[1] == 3 && received == bytes[2] + 5
           && crc16_bitwise(bytes, received - 2)
                  == (static_cast<unsigned>(bytes[received - 2])
                      | static_cast<unsigned>(bytes[received - 1]) << 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int address = within(data[0], 1, 247);
    const int register_count = within(data[1], 1, max_register_count);
    std::size_t arrived = size - 2;
    if (arrived > reply_capacity)
        arrived = reply_capacity;
    const int received = static_cast<int>(arrived);
    const std::unique_ptr<std::uint8_t[]> reply(new std::uint8_t[arrived]);
    if (arrived > 0)
        std::memcpy(reply.get(), data + 2, arrived);
    const std::uint8_t* bytes = reply.get();

    for (int n = 0; n <= received; ++n)
        require(reply_complete(bytes, n) == whole_frame(bytes, n));

    // Every field the acceptance fills starts out as garbage, so one that
    // is left unset shows.
    probe_result result;
    std::memset(&result, 0xA5, sizeof result);
    accept_reply(bytes, received, address, register_count, result);

    require(result.bytes_received == received);
    require(result.outcome == probe_outcome::answered
            || result.outcome == probe_outcome::invalid_reply
            || result.outcome == probe_outcome::silent);
    require((result.outcome == probe_outcome::silent) == (received == 0));
    const bool answered = result.outcome == probe_outcome::answered;
    require(answered == acceptable(bytes, received, address));
    if (!answered) {
        require(result.value_count == 0);
        return 0;
    }
    const int carried = bytes[2] / 2;
    const int expected_count = carried < register_count ? carried : register_count;
    require(result.value_count == expected_count);
    require(result.value_count <= max_register_count);
    for (int i = 0; i < result.value_count; ++i)
        require(result.values[i] == (bytes[3 + 2 * i] << 8 | bytes[4 + 2 * i]));
    // The wait ends exactly with the last byte of an acceptable frame: not
    // before (it would be cut short), and no later (it would cost the rest
    // of the timeout).
    require(reply_complete(bytes, received));
    for (int n = 0; n < received; ++n)
        require(!reply_complete(bytes, n));
    return 0;
}
