#include "map/late_replies.h"

#include "modbus/crc16.h"
#include "modbus/frame_layout.h"

#include <initializer_list>

namespace {

bool same_read(const read_request& a, const read_request& b)
{
    return a.function == b.function && a.first == b.first && a.count == b.count;
}

// Room kept for the settling reads asked once a read may not go out.
constexpr int room_for_settling = 4;

// The oldest read owed other than `asked` with the function and, unless
// `data_bytes` is -1, the reply length given; -1 when none.
int oldest_owed(const owed_replies& owed, const read_request* asked, std::uint8_t function,
                int data_bytes)
{
    for (int i = 0; i < owed.count; ++i) {
        const read_request& r = owed.owed[i].request;
        if (r.function != function || (asked != nullptr && same_read(r, *asked)))
            continue;
        if (data_bytes < 0 || reply_data_bytes(r) == data_bytes)
            return i;
    }
    return -1;
}

bool owes_the_same(const owed_replies& owed, const read_request& request)
{
    for (int i = 0; i < owed.count; ++i)
        if (same_read(owed.owed[i].request, request))
            return true;
    return false;
}

// A read of `count` addresses of the range, within what the device takes.
read_request part_of(std::uint8_t function, const address_range& range, int count)
{
    return read_request{function, range.first, count};
}

bool settling_part_of_ranges(const owed_replies& owed, const settling_sources& s, bool fresh,
                             read_request& chosen)
{
    // The latest ranges: enough of them to find a free length.
    for (int r = s.range_count - 1; r >= 0 && r >= s.range_count - 8; --r) {
        const address_range& range = s.ranges[r];
        int most = range.last - range.first + 1;
        if (most > s.largest)
            most = s.largest;
        for (int count = 1; count <= most; ++count) {
            const read_request candidate = part_of(s.table_function, range, count);
            if (settles(owed, candidate, true) && (!fresh || !owes_the_same(owed, candidate))) {
                chosen = candidate;
                return true;
            }
        }
    }
    return false;
}

// The first candidate that settles, and with `fresh` is not owed.
bool settling_read(const owed_replies& owed, const settling_sources& s, bool fresh,
                   read_request& chosen, bool& expects_data)
{
    const auto usable = [&owed, fresh](const read_request& r, bool data) {
        return settles(owed, r, data) && (!fresh || !owes_the_same(owed, r));
    };
    if (usable(s.found_by, s.found_by_data)) {
        chosen = s.found_by;
        expects_data = s.found_by_data;
        return true;
    }
    if (settling_part_of_ranges(owed, s, fresh, chosen)) {
        expects_data = true;
        return true;
    }
    for (const std::uint8_t function :
         {read_input_registers, read_holding_registers, read_coils, read_discrete_inputs}) {
        const read_request other{function, s.found_by.first, 1};
        if (function != s.table_function && usable(other, false)) {
            chosen = other;
            expects_data = false;
            return true;
        }
    }
    return false;
}

} // namespace

int reply_data_bytes(const read_request& request)
{
    return read_data_bytes(request.function, request.count);
}

bool may_ask(const owed_replies& owed, const read_request& request)
{
    if (owed.count >= most_owed_reads - room_for_settling && !owes_the_same(owed, request))
        return false;
    return oldest_owed(owed, &request, request.function, reply_data_bytes(request)) < 0;
}

judged_frame judge_frame(const owed_replies& owed, const read_request& asked, bool expects_data,
                         const frame_seen& frame)
{
    const std::uint8_t function = asked.function;
    switch (frame.kind) {
    case frame_kind::none: return {frame_judgement::none, 0};
    case frame_kind::data: {
        if (frame.data_bytes == reply_data_bytes(asked))
            return {frame_judgement::own, 0};
        const int late = oldest_owed(owed, &asked, function, frame.data_bytes);
        if (late < 0) // a length nothing asked for: no reply to rely on
            return {frame_judgement::none, 0};
        return {frame_judgement::late, frame.at_us - owed.owed[late].sent_us};
    }
    case frame_kind::other_function: {
        // The collector waits for the request's function only: another's
        // frame from the slave answers a read of that function owed.
        const int late = oldest_owed(owed, &asked, frame.function, -1);
        if (late < 0)
            return {frame_judgement::none, 0};
        return {frame_judgement::late, frame.at_us - owed.owed[late].sent_us};
    }
    case frame_kind::exception: {
        const int other = oldest_owed(owed, &asked, function, -1);
        if (other < 0)
            return {frame_judgement::own, 0};
        // Addresses found present are not refused: the exception answers
        // a read owed.
        if (expects_data)
            return {frame_judgement::late, frame.at_us - owed.owed[other].sent_us};
        return {frame_judgement::doubtful, 0};
    }
    }
    return {frame_judgement::none, 0};
}

void note_own_reply(owed_replies& owed, const read_request& asked, std::int64_t sent_us)
{
    const bool same_owed = owes_the_same(owed, asked);
    owed.count = 0;
    if (same_owed)
        note_no_reply(owed, asked, sent_us);
}

void note_no_reply(owed_replies& owed, const read_request& asked, std::int64_t sent_us)
{
    // The very same read owed already: its time, the earlier, says how late
    // a reply may be at most.
    if (owes_the_same(owed, asked) || owed.count == most_owed_reads)
        return;
    owed.owed[owed.count++] = owed_read{asked, sent_us};
}

judged_frame late_frame_among(const owed_replies& owed, std::uint8_t address,
                              const std::uint8_t* bytes, const std::int64_t* at_us, int count)
{
    for (int at = 0; at + 5 <= count; ++at) {
        if (bytes[at] != address)
            continue;
        const std::uint8_t function = bytes[at + 1] & ~exception_flag;
        const int late = oldest_owed(owed, nullptr, function, -1);
        if (late < 0)
            continue;
        const frame_length form = reply_length(bytes + at, count - at);
        if (form.kind != length_kind::known || at + form.length > count)
            continue;
        if (crc_matches(bytes + at, form.length))
            return {frame_judgement::late, at_us[at] - owed.owed[late].sent_us};
    }
    return {frame_judgement::none, 0};
}

bool owes_function(const owed_replies& owed, std::uint8_t function)
{
    return oldest_owed(owed, nullptr, function, -1) >= 0;
}

void forget_owed(owed_replies& owed)
{
    owed.count = 0;
}

bool settles(const owed_replies& owed, const read_request& request, bool expects_data)
{
    // The very same read owed last of all: whichever sending the reply
    // answers, every read owed before the first is settled.
    int before = owed.count;
    while (before > 0 && same_read(owed.owed[before - 1].request, request))
        --before;
    for (int i = 0; i < before; ++i)
        if (same_read(owed.owed[i].request, request))
            return false;
    if (before == most_owed_reads)
        return false;
    const int data_bytes = expects_data ? reply_data_bytes(request) : -1;
    return oldest_owed(owed, &request, request.function, data_bytes) < 0;
}

bool choose_settling_read(const owed_replies& owed, const settling_sources& s, read_request& chosen,
                          bool& expects_data)
{
    return settling_read(owed, s, true, chosen, expects_data)
           || settling_read(owed, s, false, chosen, expects_data);
}
