#include "modbus/frame_pairing.h"

#include "modbus/rtu_frame.h"

#include <cstring>

namespace {

int word_at(const std::uint8_t* bytes, int at)
{
    return (bytes[at] << 8) | bytes[at + 1];
}

// The byte count a read's reply must carry for the quantity asked: a bit
// per coil or input, two bytes per register.
int read_byte_count(const std::uint8_t* request)
{
    const int quantity = word_at(request, 4);
    switch (request[1]) {
    case 1:
    case 2: return (quantity + 7) / 8;
    case 3:
    case 4: return 2 * quantity;
    default: return -1;
    }
}

bool is_exception_to(const std::uint8_t* request, const std::uint8_t* frame, int length)
{
    return length == 5 && frame[1] == (request[1] | exception_flag);
}

bool is_reply_to(const std::uint8_t* request, int request_length, const std::uint8_t* frame,
                 int length)
{
    if (frame[1] != request[1])
        return false;
    const frame_length form = reply_length(frame, length);
    if (form.kind == length_kind::known && form.length != length)
        return false;
    switch (request[1]) {
    case 1:
    case 2:
    case 3:
    case 4: return request_length == 8 && frame[2] == read_byte_count(request);
    case 5: // the reply is the request itself
    case 6:
        return length == request_length
               && std::memcmp(frame, request, static_cast<std::size_t>(length)) == 0;
    default: return form.kind == length_kind::known || form.kind == length_kind::unknown;
    }
}

bool looks_like_request(const std::uint8_t* frame, int length)
{
    const frame_length form = request_length(frame, length);
    return (form.kind == length_kind::known && form.length == length)
           || form.kind == length_kind::unknown;
}

// The request waiting has had its end: answered or not.
void settle_request(frame_pairing& p, bool answered)
{
    const int address = p.request[0];
    p.request_length = 0;
    if (address == 0) // a broadcast: nobody answers it
        return;
    ++p.tally.asked[address];
    if (answered) {
        p.tally.answered[address] = true;
        ++p.tally.exchanges;
    } else
        ++p.tally.unanswered;
}

} // namespace

void begin_pairing(frame_pairing& p, std::int64_t reply_wait_us)
{
    p.request_length = 0;
    p.request_at_us = 0;
    p.reply_wait_us = reply_wait_us;
    p.tally = traffic_tally{};
}

heard_frame pair_frame(frame_pairing& p, const std::uint8_t* frame, int length, std::int64_t at_us)
{
    ++p.tally.frames;
    heard_frame heard{heard_kind::unpaired, frame[0], frame[1], 0, nullptr, 0};
    if (p.request_length > 0 && frame[0] == p.request[0] && frame[0] != 0) {
        const bool exception = is_exception_to(p.request, frame, length);
        if (exception || is_reply_to(p.request, p.request_length, frame, length)) {
            heard.kind = exception ? heard_kind::exception_reply : heard_kind::reply;
            heard.function = p.request[1];
            heard.exception_code = exception ? frame[2] : 0;
            heard.request = p.request;
            heard.request_length = p.request_length;
            settle_request(p, true);
            return heard;
        }
    }
    if (p.request_length > 0)
        settle_request(p, false);
    if (!looks_like_request(frame, length))
        return heard;
    std::memcpy(p.request, frame, static_cast<std::size_t>(length));
    p.request_length = length;
    p.request_at_us = at_us;
    heard.kind = heard_kind::request;
    return heard;
}

void end_pairing(frame_pairing& p, std::int64_t end_us)
{
    if (p.request_length > 0 && end_us - p.request_at_us >= p.reply_wait_us)
        settle_request(p, false);
    p.request_length = 0;
}

int reply_register_count(const std::uint8_t* reply, int length)
{
    const int count = reply[2] / 2;
    return length == 3 + reply[2] + 2 ? count : 0;
}

std::uint16_t reply_register(const std::uint8_t* reply, int index)
{
    return static_cast<std::uint16_t>(word_at(reply, 3 + 2 * index));
}

int request_start_register(const std::uint8_t* request)
{
    return word_at(request, 2);
}
