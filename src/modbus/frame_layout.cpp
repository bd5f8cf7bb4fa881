/*
 * Finds where a frame ends by taking the address off, asking the function table for the PDU's
 * length, and adding the address and CRC back. Reading as a request or as a reply also refuses bad
 * addresses and excessive lengths.
 */
#include "modbus/frame_layout.h"

namespace {

bool addressed(const std::uint8_t* bytes, int count)
{
    // The count is tested first, so an empty buffer is not read and count - 1 cannot go negative
    // in the callers below.
    return count >= 1 && bytes[0] <= highest_slave_address;
}

// The frame around the PDU's length, as announced.
frame_length around(frame_length pdu)
{
    // While need_more, the length is a least one and grows too; other kinds pass unchanged.
    if (pdu.kind == length_kind::known || pdu.kind == length_kind::need_more)
        pdu.length += rtu_overhead;
    return pdu;
}

// A frame longer than the longest is none.
frame_length within_bounds(frame_length frame)
{
    if (frame.kind == length_kind::known && frame.length > max_frame_size)
        return frame_length{length_kind::impossible, 0};
    return frame;
}

constexpr frame_length impossible{length_kind::impossible, 0};

} // namespace

frame_length request_length(const std::uint8_t* bytes, int count)
{
    if (!addressed(bytes, count))
        return impossible;
    return within_bounds(around(request_pdu_length(bytes + 1, count - 1)));
}

frame_length reply_length(const std::uint8_t* bytes, int count)
{
    if (!addressed(bytes, count) || bytes[0] == 0) // nobody answers a broadcast
        return impossible;
    return within_bounds(around(reply_pdu_length(bytes + 1, count - 1)));
}

frame_length reply_length_to(const std::uint8_t* request, int request_length,
                             const std::uint8_t* bytes, int count)
{
    return around(
        reply_pdu_length_to(request + 1, request_length - rtu_overhead, bytes + 1, count - 1));
}
