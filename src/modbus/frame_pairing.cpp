#include "modbus/frame_pairing.h"

#include "modbus/rtu_frame.h"

#include <cstring>

namespace {

// What the times of frames read from a port may be off by (a scheduler's
// delay, an adapter's batching): a pause is told from another only beyond it.
constexpr std::int64_t pace_jitter_us = 5000;

int word_at(const std::uint8_t* bytes, int at)
{
    return (bytes[at] << 8) | bytes[at + 1];
}

// Whether a reply to the request has a length the listener can tell from
// its bytes; an exception always has.
bool reply_can_be_told(const std::uint8_t* request, int request_length)
{
    return reply_length_told(request + 1, request_length - rtu_overhead);
}

bool same_frame(const std::uint8_t* a, int a_length, const std::uint8_t* b, int b_length)
{
    return a_length == b_length && std::memcmp(a, b, static_cast<std::size_t>(a_length)) == 0;
}

bool is_exception_to(const std::uint8_t* request, const std::uint8_t* frame, int length)
{
    return length == rtu_overhead + exception_pdu_size && frame[1] == (request[1] | exception_flag);
}

// A reply in form: the function, the exact length its form calls for, and
// the fields it repeats from the request (all of them, for the functions
// that answer with the request itself).
bool is_reply_to(const std::uint8_t* request, int request_length, const std::uint8_t* frame,
                 int length)
{
    return answers_request(request + 1, request_length - rtu_overhead, frame + 1,
                           length - rtu_overhead);
}

bool looks_like_request(const std::uint8_t* frame, int length)
{
    const frame_length form = request_length(frame, length);
    return (form.kind == length_kind::known && form.length == length)
           || form.kind == length_kind::unknown;
}

// Keeps the unanswered request among the last few, and notes when it was
// heard before. A request is known by its address and its CRC: two requests
// of one address that share a CRC are rare enough. 0 marks an empty slot;
// no request makes it, as its address is never 0.
void note_unanswered(traffic_tally& tally, int address, const std::uint8_t* request, int length)
{
    const std::uint32_t signature = static_cast<std::uint32_t>(address) << 16
                                    | static_cast<std::uint32_t>(word_at(request, length - 2));
    for (const std::uint32_t kept : tally.unanswered_requests)
        if (kept == signature) {
            tally.asked_again[address] = true;
            return;
        }
    tally.unanswered_requests[tally.next_kept] = signature;
    tally.next_kept = (tally.next_kept + 1) % kept_requests;
}

// The request waiting has had its end: answered or not. A request whose
// reply could not be told, and that may have had one, is not counted.
void settle_request(frame_pairing& p, bool answered, bool counted = true)
{
    const int address = p.request[0];
    const int length = p.request_length;
    p.request_length = 0;
    if (address == 0 || !counted) // nobody answers a broadcast
        return;
    ++p.tally.asked[address];
    if (answered) {
        p.tally.answered[address] = true;
        ++p.tally.exchanges;
        return;
    }
    ++p.tally.unanswered;
    note_unanswered(p.tally, address, p.request, length);
}

heard_exchange exchange_of(const std::uint8_t* request, int request_length,
                           const std::uint8_t* reply, int reply_length)
{
    const bool exception = is_exception_to(request, reply, reply_length);
    return heard_exchange{request[0], request[1],     exception, exception ? reply[2] : 0,
                          request,    request_length, reply,     reply_length};
}

// A master that asks again keeps its pace: the pause after the copy is
// about the pause before it. A slave answers at once, and its master's next
// request comes after a longer pause. A pause after the copy that is
// shorter than twice the one before is no proof: the listener may have read
// the copy late, or the master may answer a slow slave at once.
bool echo_pace(std::int64_t before_us, std::int64_t after_us)
{
    return after_us > 2 * before_us + pace_jitter_us;
}

// The copy held is the request's reply: the request is kept apart, as the
// frame being judged may be the next request. The first such echo of an
// address in a window is only noted: one master held up once (a loaded
// machine, a master's own hiccup) makes one pause look like an echo's, so
// that an echo proves a slave from the second on.
void take_copy_as_reply(frame_pairing& p, pairing_step& step)
{
    const int address = p.request[0];
    if (p.tally.echoes[address] == 0) {
        p.tally.echoes[address] = 1;
        settle_request(p, false, false);
        return;
    }
    const int length = p.request_length;
    std::memcpy(p.settled, p.request, static_cast<std::size_t>(length));
    step.answered = true;
    step.exchange = exchange_of(p.settled, length, p.settled, length);
    settle_request(p, true);
}

// The next frame began `after_us` after the copy held ended.
void settle_copy(frame_pairing& p, std::int64_t after_us, pairing_step& step)
{
    p.copy_held = false;
    if (echo_pace(p.copy_after_us, after_us)) {
        take_copy_as_reply(p, step);
        return;
    }
    // The master asked again: the copy is the request now.
    const int length = p.request_length;
    settle_request(p, false);
    p.request_length = length;
    p.request_end_us = p.copy_end_us;
}

} // namespace

void begin_pairing(frame_pairing& p, std::int64_t reply_wait_us)
{
    p.request_length = 0;
    p.request_end_us = 0;
    p.copy_held = false;
    p.reply_wait_us = reply_wait_us;
    std::memset(&p.tally, 0, sizeof p.tally);
}

pairing_step pair_frame(frame_pairing& p, const std::uint8_t* frame, int length,
                        std::int64_t began_us, std::int64_t ended_us)
{
    ++p.tally.frames;
    pairing_step step{heard_kind::unpaired, false, {}};
    if (p.copy_held)
        settle_copy(p, began_us - p.copy_end_us, step);
    if (p.request_length > 0) {
        const std::int64_t after_us = began_us - p.request_end_us;
        const bool in_time =
            frame[0] == p.request[0] && frame[0] != 0 && after_us <= p.reply_wait_us;
        const bool told = reply_can_be_told(p.request, p.request_length);
        const bool in_form = told && is_reply_to(p.request, p.request_length, frame, length);
        const bool copy =
            same_frame(frame, length, p.request, p.request_length) && length <= longest_echo;
        // A copy that cannot be the reply in form is the master asking again.
        if (in_time && in_form && copy) {
            p.copy_held = true;
            p.copy_after_us = after_us > 0 ? after_us : 0;
            p.copy_end_us = ended_us;
            step.frame = heard_kind::copy;
            return step;
        }
        if (in_time && (is_exception_to(p.request, frame, length) || in_form)) {
            step.answered = true;
            step.exchange = exchange_of(p.request, p.request_length, frame, length);
            step.frame = step.exchange.exception ? heard_kind::exception_reply : heard_kind::reply;
            settle_request(p, true);
            return step;
        }
        // A frame of the slave asked, in time, that may be the reply whose
        // length cannot be told: whether it answered stays unknown, and the
        // frame is no request either.
        if (in_time && !told) {
            settle_request(p, false, false);
            return step;
        }
        settle_request(p, false);
    }
    if (!looks_like_request(frame, length))
        return step;
    std::memcpy(p.request, frame, static_cast<std::size_t>(length));
    p.request_length = length;
    p.request_end_us = ended_us;
    step.frame = heard_kind::request;
    return step;
}

void end_pairing(frame_pairing& p, std::int64_t end_us)
{
    // A copy still held is not told: a slave's echo with nothing after it
    // looks like a master that asked again and then fell silent.
    const bool told = !p.copy_held;
    p.copy_held = false;
    if (told && p.request_length > 0 && end_us - p.request_end_us >= p.reply_wait_us)
        settle_request(p, false);
    p.request_length = 0;
}

request_span span_of_request(const std::uint8_t* request, int length)
{
    if (length < 6)
        return request_span{request_field::none, 0, 0};
    return span_of_request_pdu(request + 1, length - rtu_overhead);
}

void take_heard_values(const heard_exchange& exchange, exchange_result& result)
{
    result.value_count = 0;
    if (!exchange.exception)
        take_reply_values(exchange.request + 1, exchange.request_length - rtu_overhead,
                          exchange.reply + 1, result);
}

exchange_kind kind_of(const heard_exchange& exchange)
{
    return exchange_kind{
        static_cast<std::uint8_t>(exchange.address), static_cast<std::uint8_t>(exchange.function),
        exchange.exception,
        static_cast<std::uint8_t>(exchange.exception ? exchange.exception_code : 0),
        span_of_request(exchange.request, exchange.request_length)};
}

bool same_kind(const exchange_kind& a, const exchange_kind& b)
{
    return a.address == b.address && a.function == b.function && a.span.field == b.span.field
           && a.span.start == b.span.start && a.span.quantity == b.span.quantity
           && a.exception == b.exception && a.exception_code == b.exception_code;
}
