// Fuzzes the collection of a reply (reply_collector): the bytes that came
// back for a request, delivered in pieces, through the echo, strays and
// other slaves' frames that a real line brings, to the decision of what
// was answered.
//
// Input: the probed address, the register count, the start register (two
// bytes), a byte whose low bit picks function 4 over 3, whose next bit puts
// the request's own echo before the rest, and whose upper bits give the
// largest piece a read delivers (1 to 64 bytes); then the bytes that
// arrived. Every piece sits in a heap block of exactly its size, so a read
// of a byte that did not arrive is an AddressSanitizer report.
//
// Invariant: nothing but an exact reply from the probed address is ever
// accepted (address, function, byte count + 5 bytes or a 5-byte exception,
// correct CRC), it ends with the last byte received, it is never the request
// itself, and its values are its own bytes. The parts a capture shows hold
// every byte received, once each, in the order and at the time it came, and
// the last of them is the reply when one was accepted.
#include "modbus/reply_collector.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

int within(std::uint8_t byte, int low, int high)
{
    if (byte >= low && byte <= high)
        return byte;
    return low + byte % (high - low + 1);
}

// The request, built here apart from the program's request builder.
std::vector<std::uint8_t> request_for(int address, std::uint8_t function, int start, int count)
{
    std::vector<std::uint8_t> request = {static_cast<std::uint8_t>(address),
                                         function,
                                         static_cast<std::uint8_t>(start >> 8),
                                         static_cast<std::uint8_t>(start & 0xFF),
                                         0,
                                         static_cast<std::uint8_t>(count)};
    const unsigned crc = crc16_bitwise(request.data(), 6);
    request.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    request.push_back(static_cast<std::uint8_t>(crc >> 8));
    return request;
}

bool crc_carried(const std::uint8_t* frame, int length)
{
    return crc16_bitwise(frame, length - 2)
           == (static_cast<unsigned>(frame[length - 2])
               | static_cast<unsigned>(frame[length - 1]) << 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    const int address = within(data[0], 1, 247);
    const int count = within(data[1], 1, max_register_count);
    const int start = data[2] << 8 | data[3];
    const std::uint8_t function = (data[4] & 1) ? 4 : 3;
    const bool echo_first = (data[4] & 2) != 0;
    const int largest_piece = 1 + (data[4] >> 2);
    const std::vector<std::uint8_t> request = request_for(address, function, start, count);

    std::vector<std::uint8_t> line;
    if (echo_first)
        line = request;
    line.insert(line.end(), data + 5, data + size);

    reply_collector c;
    begin_collecting(c, request.data(), 8);
    std::size_t taken = 0;
    while (taken < line.size() && c.state != reply_state::complete
           && c.state != reply_state::overflowing) {
        const int wanted = bytes_wanted(c);
        require(wanted > 0 || c.state == reply_state::held_back);
        if (wanted == 0)
            break;
        int piece = largest_piece < wanted ? largest_piece : wanted;
        if (static_cast<std::size_t>(piece) > line.size() - taken)
            piece = static_cast<int>(line.size() - taken);
        const std::unique_ptr<std::uint8_t[]> delivery(new std::uint8_t[piece]);
        std::memcpy(delivery.get(), line.data() + taken, static_cast<std::size_t>(piece));
        take_bytes(c, delivery.get(), piece, static_cast<std::int64_t>(taken));
        taken += static_cast<std::size_t>(piece);
        require(c.received == static_cast<int>(taken));
        require(c.held_count >= 0 && c.held_count <= static_cast<int>(reply_capacity));
    }
    // A buffer's worth, and past it at most the rest of a frame begun in it.
    require(taken <= reply_capacity + reply_capacity - 1);

    received_part parts[max_received_parts];
    const int part_count = received_parts(c, parts);
    require(part_count >= 0 && part_count <= max_received_parts);
    int covered = 0;
    for (int i = 0; i < part_count; ++i) {
        require(parts[i].from == covered && parts[i].length > 0);
        covered += parts[i].length;
    }
    require(covered == static_cast<int>(taken));
    require(taken == 0 || std::memcmp(c.received_bytes, line.data(), taken) == 0);
    for (std::size_t k = 0; k < taken; ++k)
        require(c.received_us[k] <= static_cast<std::int64_t>(k)
                && (k == 0 || c.received_us[k] >= c.received_us[k - 1]));

    exchange_result result;
    std::memset(&result, 0xA5, sizeof result);
    finish_collecting(c, result);
    require(result.bytes_received == static_cast<int>(taken));
    require((result.outcome == exchange_outcome::silent) == (taken == 0));
    const bool accepted = result.outcome == exchange_outcome::answered
                          || result.outcome == exchange_outcome::exception_reply;
    if (!accepted) {
        require(result.outcome == exchange_outcome::invalid_reply
                || result.outcome == exchange_outcome::silent);
        require(result.value_count == 0);
        return 0;
    }

    // The accepted frame is the last bytes received, exactly, and the last
    // part a capture shows.
    const int length = c.reply_length;
    require(length >= 5 && static_cast<std::size_t>(length) <= taken);
    require(part_count > 0 && parts[part_count - 1].length == length
            && parts[part_count - 1].from == static_cast<int>(taken) - length);
    const std::uint8_t* frame = line.data() + taken - static_cast<std::size_t>(length);
    require(std::memcmp(frame, c.held + c.reply_start, static_cast<std::size_t>(length)) == 0);
    require(frame[0] == address);
    require(crc_carried(frame, length));
    require(!(taken == request.size() && length == 8
              && std::memcmp(frame, request.data(), 8) == 0));
    if (result.outcome == exchange_outcome::exception_reply) {
        require(frame[1] == (function | 0x80));
        require(length == 5);
        require(result.exception_code == frame[2]);
        require(result.value_count == 0);
        return 0;
    }
    require(frame[1] == function);
    require(length == frame[2] + 5);
    const int carried = frame[2] / 2;
    require(result.value_count == (carried < count ? carried : count));
    for (int i = 0; i < result.value_count; ++i)
        require(result.values[i] == (frame[3 + 2 * i] << 8 | frame[4 + 2 * i]));
    return 0;
}
