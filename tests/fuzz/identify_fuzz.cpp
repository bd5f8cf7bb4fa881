// Fuzzes device identification: the collection of a Read Device
// Identification or Report Server ID reply through a line's echoes, strays
// and pieces, and the decoders that take objects and bytes from it.
//
// Input: the address; a byte whose low bit picks Report Server ID over Read
// Device Identification, whose next bit puts the request's echo first and
// whose upper bits give the largest piece a read delivers (1 to 64); the
// read code and the object id asked for; then the bytes that arrived. The
// same bytes are also handed to the decoders whole, as a frame, in a heap
// block of exactly their size, so a read past it is an AddressSanitizer
// report.
//
// Invariant: a reply is taken only when it is exact (address, function, a
// length that its contents give, correct CRC, ending with the last byte
// received); the decoders accept exactly what is consistent inside, and
// keep nothing but the frame's own bytes.
#include "fuzz_check.h"
#include "modbus/device_identity.h"
#include "report/identity_text.h"
#include "modbus/reply_collector.h"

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

std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame)
{
    const unsigned crc = crc16_bitwise(frame.data(), static_cast<int>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// The layout of an identification reply, read a second time: the objects
// end exactly where the CRC begins.
bool consistent_identification(const std::uint8_t* f, int length, int read_code)
{
    if (length < 10 || f[1] != 0x2B || f[2] != 0x0E || f[3] != read_code
        || (f[5] != 0x00 && f[5] != 0xFF))
        return false;
    long at = 8;
    for (int i = 0; i < f[7]; ++i) {
        if (at + 2 > length - 2)
            return false;
        at += 2 + f[at + 1];
    }
    return at == length - 2;
}

void check_decoders(const std::uint8_t* frame, int length, int read_code)
{
    device_identity identity{};
    identification_page page{};
    const bool taken =
        take_identification(frame, length, static_cast<std::uint8_t>(read_code), identity, page);
    require(taken == consistent_identification(frame, length, read_code));
    if (taken) {
        long at = 8;
        for (int i = 0; i < frame[7]; ++i) {
            const int id = frame[at];
            const int object_length = frame[at + 1];
            // The last object of an id is the one kept.
            bool later = false;
            for (long next = at + 2 + object_length, k = i + 1; k < frame[7];
                 next += 2 + frame[next + 1], ++k)
                later = later || frame[next] == id;
            if (id < identity_object_count && !later) {
                require(identity.objects[id].present);
                require(identity.objects[id].length == object_length);
                require(std::memcmp(identity.objects[id].bytes, frame + at + 2,
                                    static_cast<std::size_t>(object_length))
                        == 0);
            }
            at += 2 + object_length;
        }
    }
    device_identity server{};
    const bool server_taken = take_server_id(frame, length, server);
    require(server_taken
            == (length >= 5 && frame[1] == 0x11 && frame[2] + 5 == length && frame[2] > 0));
    if (server_taken) {
        require(server.server_id_length == frame[2]);
        require(std::memcmp(server.server_id, frame + 3, frame[2]) == 0);
    }
    char text[identity_text_size];
    format_identity(taken ? identity : server, text, sizeof text);
    for (const char* p = text; *p != '\0'; ++p)
        require(*p >= 0x20 && *p <= 0x7E);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const int address = within(data[0], 1, 247);
    const bool server_id = (data[1] & 1) != 0;
    const bool echo_first = (data[1] & 2) != 0;
    const int largest_piece = 1 + (data[1] >> 2);
    const int read_code = within(data[2], 1, 2);
    const int object_id = data[3];
    const std::uint8_t function = server_id ? 0x11 : 0x2B;
    const std::vector<std::uint8_t> request =
        server_id ? with_crc({static_cast<std::uint8_t>(address), 0x11})
                  : with_crc({static_cast<std::uint8_t>(address), 0x2B, 0x0E,
                              static_cast<std::uint8_t>(read_code),
                              static_cast<std::uint8_t>(object_id)});

    // The bytes alone, as if they were a whole frame.
    const std::size_t arrived = size - 4;
    if (arrived > 0) {
        const std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[arrived]);
        std::memcpy(frame.get(), data + 4, arrived);
        check_decoders(frame.get(), static_cast<int>(arrived), read_code);
    }

    std::vector<std::uint8_t> line;
    if (echo_first)
        line = request;
    line.insert(line.end(), data + 4, data + size);
    reply_collector c;
    begin_collecting(c, request.data(), static_cast<int>(request.size()));
    std::size_t taken = 0;
    while (taken < line.size() && c.state != reply_state::complete
           && c.state != reply_state::overflowing) {
        int piece = bytes_wanted(c);
        if (piece == 0)
            break;
        piece = piece < largest_piece ? piece : largest_piece;
        if (static_cast<std::size_t>(piece) > line.size() - taken)
            piece = static_cast<int>(line.size() - taken);
        const std::unique_ptr<std::uint8_t[]> delivery(new std::uint8_t[piece]);
        std::memcpy(delivery.get(), line.data() + taken, static_cast<std::size_t>(piece));
        take_bytes(c, delivery.get(), piece, static_cast<std::int64_t>(taken));
        taken += static_cast<std::size_t>(piece);
    }
    exchange_result result;
    std::memset(&result, 0xA5, sizeof result);
    finish_collecting(c, result);
    require(result.bytes_received == static_cast<int>(taken));
    if (result.outcome != exchange_outcome::answered
        && result.outcome != exchange_outcome::exception_reply) {
        require(result.outcome == exchange_outcome::invalid_reply
                || result.outcome == exchange_outcome::silent);
        return 0;
    }
    require(result.value_count == 0);
    const int length = c.reply_length;
    require(length >= 5 && static_cast<std::size_t>(length) <= taken);
    const std::uint8_t* frame = line.data() + taken - static_cast<std::size_t>(length);
    require(std::memcmp(frame, c.held + c.reply_start, static_cast<std::size_t>(length)) == 0);
    require(frame[0] == address);
    require(crc16_bitwise(frame, length - 2)
            == (static_cast<unsigned>(frame[length - 2])
                | static_cast<unsigned>(frame[length - 1]) << 8));
    require(!(static_cast<std::size_t>(length) == request.size() && taken == request.size()
              && std::memcmp(frame, request.data(), request.size()) == 0));
    if (result.outcome == exchange_outcome::exception_reply) {
        require(length == 5 && frame[1] == (function | 0x80));
        return 0;
    }
    require(frame[1] == function);
    if (server_id) {
        require(length == frame[2] + 5);
    } else {
        long at = 8;
        for (int i = 0; i < frame[7]; ++i)
            at += 2 + frame[at + 1];
        require(at + 2 == length);
    }
    check_decoders(frame, length, read_code);
    return 0;
}
