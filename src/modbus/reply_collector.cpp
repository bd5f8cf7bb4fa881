#include "modbus/reply_collector.h"

#include "modbus/crc16.h"
#include "modbus/frame_layout.h"

#include <cstring>

namespace {

constexpr int capacity = static_cast<int>(reply_capacity);
// The shortest reply: an exception.
constexpr int shortest_reply = rtu_overhead + exception_pdu_size;

enum class verdict {
    not_a_start, // this byte cannot begin the reply
    pending,     // it may begin the reply, which is not all in yet
    whole,       // an exact frame begins here and ends with the last byte held
    refused,     // a frame begins here, and it is not an acceptable reply
};

struct frame_check {
    verdict outcome;
    int length; // announced, or the least it can be while unknown
    refusal why;
};

std::uint8_t probed_address(const reply_collector& c)
{
    return c.request[0];
}

std::uint8_t probed_function(const reply_collector& c)
{
    return c.request[1];
}

// The quantity a read asks for; 0 from a request too short to hold one.
int requested_count(const reply_collector& c)
{
    return c.request_length >= 6 ? c.request[4] << 8 | c.request[5] : 0;
}

struct announced {
    bool known;
    int length; // when not known yet, the least it can be
};

// The length of the frame that begins at `frame`, as far as the `left`
// bytes from it tell: an exception, or the reply its request's function
// gives. A reply whose length cannot be told is never whole.
announced announced_length(const reply_collector& c, const std::uint8_t* frame, int left)
{
    const frame_length size = reply_length_to(c.request, c.request_length, frame, left);
    switch (size.kind) {
    case length_kind::known: return {true, size.length};
    case length_kind::need_more: return {false, size.length};
    case length_kind::unknown:
    case length_kind::impossible: break;
    }
    return {false, shortest_reply};
}

// Whether the first bytes held may be the adapter's echo, whole or still
// coming: nothing has been let go yet, and they match the request so far.
bool echo_possible(const reply_collector& c)
{
    if (c.held_count == 0 || c.received != c.held_count)
        return false;
    const int compared = c.held_count < c.request_length ? c.held_count : c.request_length;
    return std::memcmp(c.held, c.request, static_cast<std::size_t>(compared)) == 0;
}

bool is_the_request(const reply_collector& c, int start, int length)
{
    return start == 0 && length == c.request_length
           && std::memcmp(c.held, c.request, static_cast<std::size_t>(c.request_length)) == 0;
}

frame_check check_frame_at(const reply_collector& c, int start)
{
    const std::uint8_t* frame = c.held + start;
    const int left = c.held_count - start;
    if (frame[0] != probed_address(c))
        return {verdict::not_a_start, 0, {refusal_kind::wrong_address, frame[0], 0}};
    if (left < 2)
        return {verdict::pending, shortest_reply, {}};
    if (frame[1] != probed_function(c) && frame[1] != (probed_function(c) | exception_flag))
        return {verdict::not_a_start, 0, {refusal_kind::wrong_function, frame[1], 0}};
    const announced size = announced_length(c, frame, left);
    if (!size.known)
        return {verdict::pending, size.length, {}};
    const int length = size.length;
    // A byte count of 252 or more (or objects that add up to as much)
    // announces more than the buffer holds, and more than any reply to a
    // read of at most 125 registers.
    if (length > capacity)
        return {verdict::refused, length, {refusal_kind::length_mismatch, length, left}};
    if (left < length)
        return {verdict::pending, length, {}};
    const unsigned carried = frame[length - 2] | (frame[length - 1] << 8);
    const unsigned computed = modbus_crc16(frame, static_cast<std::size_t>(length - 2));
    if (carried != computed)
        return {
            verdict::refused,
            length,
            {refusal_kind::crc_mismatch, static_cast<int>(carried), static_cast<int>(computed)}};
    // Bytes behind a frame in the same delivery: the frame is not taken, so
    // that nothing that merely contains a frame can make a slave.
    if (left > length)
        return {verdict::refused, length, {refusal_kind::length_mismatch, length, left}};
    if (is_the_request(c, start, length)) // the echo, never a reply
        return {verdict::refused, length, {refusal_kind::none, 0, 0}};
    return {verdict::whole, length, {}};
}

// How much a refusal says: a frame from the probed address refused for its
// CRC or length says more than one with another function, which says more
// than a byte that is not the address at all.
int weight(refusal_kind kind)
{
    switch (kind) {
    case refusal_kind::crc_mismatch:
    case refusal_kind::length_mismatch: return 3;
    case refusal_kind::wrong_function: return 2;
    case refusal_kind::wrong_address: return 1;
    case refusal_kind::none: return 0;
    }
    return 0;
}

bool more_telling(const refusal& candidate, const refusal& kept)
{
    return weight(candidate.kind) > weight(kept.kind);
}

// Where a held byte stands among all the bytes received.
int received_position(const reply_collector& c, int start)
{
    return c.received - c.held_count + start;
}

// Where the earliest byte that may begin the reply stands among all the
// bytes received.
int frame_start_received(const reply_collector& c)
{
    return received_position(c, c.frame_start);
}

bool inside_other_frame(const reply_collector& c, int position)
{
    return position > c.other_frame_from && position < c.other_frame_end;
}

// Whether the byte at `start` lies inside a frame from another address, and
// notes such a frame when one begins there. A reply to a read of one
// register always holds 03 and 02, the addresses 3 and 2: what follows them
// in it is no frame of theirs. The frame is kept in bytes received because
// its head may be let go before its end is in; until its length is known it
// reaches at least as far as the least it can be.
bool note_other_frame(reply_collector& c, int start)
{
    const auto replies_function = [&c](std::uint8_t function) {
        return function == probed_function(c) || function == (probed_function(c) | exception_flag);
    };
    const int position = received_position(c, start);
    const std::uint8_t* frame = c.held + start;
    int left = c.held_count - start;
    int frame_position = position;
    // A frame's head that came alone was let go with nothing to begin: it
    // is looked at again together with what follows it.
    std::uint8_t joined[capacity + 1];
    if (start == 0 && c.byte_before_held >= 0 && c.byte_before_held != probed_address(c)
        && replies_function(c.held[0])) {
        joined[0] = static_cast<std::uint8_t>(c.byte_before_held);
        std::memcpy(joined + 1, c.held, static_cast<std::size_t>(c.held_count));
        frame = joined;
        ++left;
        --frame_position;
    }
    const bool other_reply =
        left >= 2 && frame[0] != probed_address(c) && replies_function(frame[1]);
    if (other_reply
        && (frame_position == c.other_frame_from || frame_position >= c.other_frame_end)) {
        c.other_frame_from = frame_position;
        c.other_frame_end = frame_position + announced_length(c, frame, left).length;
    }
    return inside_other_frame(c, position);
}

// Looks at every byte held that may begin the reply and sets the state.
void rescan(reply_collector& c)
{
    const bool echo_first = echo_possible(c);
    // The whole request came first: it is the echo, and what follows it
    // need not wait for it to turn out a reply (a reply that merely begins
    // like the request is still taken at 0, as a whole frame).
    const bool echo_whole = echo_first && c.held_count >= c.request_length;
    int blocking_start = -1; // the earliest candidate a later reply must wait for
    c.frame_start = -1;
    c.frame_length = 0;
    c.reply_start = -1;
    c.reply_length = 0;
    refusal first_refusal{};
    for (int start = 0; start < c.held_count; ++start) {
        // Inside the first eight bytes, when they are (so far) the request:
        // whether they are its echo or a reply that resembles it, no frame
        // begins within them.
        if (echo_first && start > 0 && start < c.request_length)
            continue;
        const frame_check check = check_frame_at(c, start);
        const bool inside_other = note_other_frame(c, start);
        // The echo is no refused reply, nor is what lies inside another
        // slave's frame; of the rest, a frame from the probed address says
        // most about why it was refused.
        if (!(start == 0 && echo_first) && !inside_other && more_telling(check.why, first_refusal))
            first_refusal = check.why;
        if (check.outcome == verdict::pending || check.outcome == verdict::whole) {
            if (c.frame_start < 0) {
                c.frame_start = start;
                c.frame_length = check.length;
            }
            if (blocking_start < 0 && !(start == 0 && echo_whole))
                blocking_start = start;
        }
        if (check.outcome == verdict::whole) {
            c.reply_start = start;
            c.reply_length = check.length;
            break; // it ends with the last byte held
        }
    }
    if (c.reply_start >= 0) {
        // Taken at once only when nothing earlier may still be the reply and
        // it cannot be the adapter's echo; otherwise the link waits a little
        // to see whether more follows.
        const bool doubtful = blocking_start < c.reply_start || (c.reply_start == 0 && echo_first);
        c.state = doubtful ? reply_state::held_back : reply_state::complete;
        return;
    }
    // Bytes already let go were judged by an earlier look: the most telling
    // refusal of the whole exchange is kept, the earliest among equals.
    if (more_telling(first_refusal, c.last_refusal))
        c.last_refusal = first_refusal;
    c.state = reply_state::waiting;
}

// Lets go of the bytes before the earliest one that may begin the reply, so
// that a reply behind an echo, strays or another slave's frame still fits.
void let_go_of_the_past(reply_collector& c)
{
    const bool echo_first = echo_possible(c);
    if (echo_first && c.held_count < c.request_length)
        return; // the echo may still be coming in pieces
    const int keep_from = c.frame_start >= 0 ? c.frame_start : c.held_count;
    if (keep_from == 0)
        return;
    int strays = keep_from;
    if (echo_first && keep_from >= c.request_length) {
        c.echo_skipped = true;
        strays -= c.request_length;
    }
    c.strays_skipped += strays;
    c.byte_before_held = c.held[keep_from - 1];
    const int kept = c.held_count - keep_from;
    std::memmove(c.held, c.held + keep_from, static_cast<std::size_t>(kept));
    std::memmove(c.arrived_us, c.arrived_us + keep_from,
                 static_cast<std::size_t>(kept) * sizeof(std::int64_t));
    c.held_count = kept;
    if (c.frame_start >= 0)
        c.frame_start -= keep_from;
    if (c.reply_start >= 0)
        c.reply_start -= keep_from;
}

void note_received(reply_collector& c, const std::uint8_t* bytes, int count, std::int64_t now_us)
{
    constexpr int room = static_cast<int>(sizeof c.received_bytes);
    const int noted = c.received + count <= room ? count : room - c.received;
    if (noted <= 0)
        return;
    std::memcpy(c.received_bytes + c.received, bytes, static_cast<std::size_t>(noted));
    for (int i = 0; i < noted; ++i)
        c.received_us[c.received + i] = now_us;
}

int noted_count(const reply_collector& c)
{
    constexpr int room = static_cast<int>(sizeof c.received_bytes);
    return c.received < room ? c.received : room;
}

// Adds the part [from, to) when it holds anything.
void add_part(received_part* parts, int& count, int from, int to)
{
    if (to > from)
        parts[count++] = received_part{from, to - from};
}

// Lets go of what a frame left held: whatever in it may have begun a reply
// ends with it.
void let_go_of_the_frame(reply_collector& c)
{
    c.strays_skipped += c.held_count;
    c.byte_before_held = c.held[c.held_count - 1];
    c.held_count = 0;
    c.frame_start = -1;
    c.frame_length = 0;
    c.reply_start = -1;
    c.reply_length = 0;
    c.state = bytes_wanted(c) == 0 ? reply_state::overflowing : reply_state::waiting;
}

} // namespace

void begin_collecting(reply_collector& collector, const std::uint8_t* request, int length)
{
    if (length > static_cast<int>(request_size))
        length = static_cast<int>(request_size);
    std::memcpy(collector.request, request, static_cast<std::size_t>(length));
    collector.request_length = length;
    collector.held_count = 0;
    collector.received = 0;
    collector.state = reply_state::waiting;
    collector.frame_start = -1;
    collector.frame_length = 0;
    collector.reply_start = -1;
    collector.reply_length = 0;
    collector.echo_skipped = false;
    collector.strays_skipped = 0;
    collector.last_refusal = refusal{};
    collector.other_frame_from = -1;
    collector.other_frame_end = 0;
    collector.byte_before_held = -1;
}

int bytes_wanted(const reply_collector& c)
{
    const int room = capacity - c.held_count;
    if (c.received < capacity)
        return room;
    // A buffer's worth has come. Only a frame that began within it may take
    // the wait on, and only to its announced end: a line that floods never
    // holds the wait past that.
    if (c.frame_start < 0 || frame_start_received(c) >= capacity || c.reply_start >= 0)
        return 0;
    const int missing = c.frame_length - (c.held_count - c.frame_start);
    return missing < room ? missing : room;
}

reply_state take_bytes(reply_collector& c, const std::uint8_t* bytes, int count,
                       std::int64_t now_us)
{
    if (count > bytes_wanted(c))
        count = bytes_wanted(c);
    if (count <= 0)
        return c.state;
    std::memcpy(c.held + c.held_count, bytes, static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        c.arrived_us[c.held_count + i] = now_us;
    note_received(c, bytes, count, now_us);
    c.held_count += count;
    c.received += count;
    rescan(c);
    let_go_of_the_past(c);
    if (c.state == reply_state::waiting && bytes_wanted(c) == 0)
        c.state = reply_state::overflowing;
    return c.state;
}

reply_state take_frame(reply_collector& c, const std::uint8_t* frame, int length,
                       std::int64_t now_us)
{
    if (length > bytes_wanted(c)) {
        c.state = reply_state::overflowing;
        return c.state;
    }
    take_bytes(c, frame, length, now_us);
    const bool replied = c.state == reply_state::held_back || c.state == reply_state::complete;
    // Nothing was held before this frame, so a reply as long as the frame is
    // the frame. A shorter one ends where the frame does only because their
    // CRCs agree: it began inside another frame, and is none.
    if (replied && c.reply_length == length) {
        // Its framing bounded it, and it is not the request: no echo, and no
        // part of a longer frame.
        c.state = reply_state::complete;
    } else if (replied || (c.state == reply_state::waiting && c.held_count > 0)) {
        let_go_of_the_frame(c);
    }
    return c.state;
}

std::int64_t frame_begun_us(const reply_collector& collector)
{
    return collector.frame_start >= 0 ? collector.arrived_us[collector.frame_start] : 0;
}

bool frame_start_inside_other_frame(const reply_collector& c)
{
    return c.frame_start >= 0 && inside_other_frame(c, frame_start_received(c));
}

int received_parts(const reply_collector& c, received_part parts[max_received_parts])
{
    const int noted = noted_count(c);
    int count = 0;
    // The echo is always the first bytes: it is recognised only when
    // nothing came before it.
    const int echo_end = c.echo_skipped ? c.request_length : 0;
    add_part(parts, count, 0, echo_end);
    const bool replied = c.state == reply_state::complete || c.state == reply_state::held_back;
    if (!replied || c.reply_start < 0) {
        add_part(parts, count, echo_end, noted);
        return count;
    }
    const int reply_from = received_position(c, c.reply_start);
    const int reply_to = reply_from + c.reply_length;
    add_part(parts, count, echo_end, reply_from);
    add_part(parts, count, reply_from, reply_to < noted ? reply_to : noted);
    add_part(parts, count, reply_to, noted);
    return count;
}

void finish_collecting(const reply_collector& c, exchange_result& result)
{
    result.bytes_received = c.received;
    result.value_count = 0;
    result.exception_code = 0;
    if (c.state != reply_state::complete && c.state != reply_state::held_back) {
        result.outcome =
            c.received > 0 ? exchange_outcome::invalid_reply : exchange_outcome::silent;
        return;
    }
    const std::uint8_t* frame = c.held + c.reply_start;
    if (frame[1] & exception_flag) {
        result.outcome = exchange_outcome::exception_reply;
        result.exception_code = frame[2];
        return;
    }
    result.outcome = exchange_outcome::answered;
    take_reply_values(c.request + 1, c.request_length - rtu_overhead, frame + 1, result);
}

bool reply_fits_request(const reply_collector& c)
{
    if (c.state != reply_state::complete && c.state != reply_state::held_back)
        return false;
    const std::uint8_t* frame = c.held + c.reply_start;
    const int asked = read_data_bytes(probed_function(c), requested_count(c));
    return asked >= 0 && (frame[1] & exception_flag) == 0 && frame[2] == asked;
}
