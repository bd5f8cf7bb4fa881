#include "modbus/frame_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct layout_case {
    const char* name;
    std::vector<std::uint8_t> head; // the first bytes of a frame
    length_kind request_kind;
    int request_length;
    length_kind reply_kind;
    int reply_length;
};

// Lengths from the Modbus application protocol's request and response PDUs,
// with the address before and the CRC after.
const layout_case cases[] = {
    {"read holding registers", {0x11, 0x03, 0x04}, length_kind::known, 8, length_kind::known, 9},
    {"read coils, 3 data bytes", {0x01, 0x01, 0x03}, length_kind::known, 8, length_kind::known, 8},
    {"write single register", {0x01, 0x06}, length_kind::known, 8, length_kind::known, 8},
    {"write multiple registers, 4 bytes",
     {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04},
     length_kind::known,
     13,
     length_kind::known,
     8},
    {"write multiple: count not yet come",
     {0x01, 0x10, 0x00, 0x01},
     length_kind::need_more,
     0,
     length_kind::known,
     8},
    {"report server id", {0x01, 0x11, 0x05}, length_kind::known, 4, length_kind::known, 10},
    {"read FIFO queue", {0x01, 0x18, 0x00, 0x06}, length_kind::known, 6, length_kind::known, 12},
    {"read device identification", {0x01, 0x2B, 0x0E}, length_kind::known, 7, length_kind::unknown, 0},
    {"exception reply", {0x01, 0x83, 0x02}, length_kind::impossible, 0, length_kind::known, 5},
    {"user function 65", {0x01, 0x41}, length_kind::unknown, 0, length_kind::unknown, 0},
    {"reserved address 248", {0xF8, 0x03}, length_kind::impossible, 0, length_kind::impossible, 0},
    {"broadcast write", {0x00, 0x06}, length_kind::known, 8, length_kind::impossible, 0},
    {"function 0", {0x01, 0x00}, length_kind::impossible, 0, length_kind::impossible, 0},
    {"address only", {0x01}, length_kind::need_more, 0, length_kind::need_more, 0},
};

TEST(frame_layout, lengths_follow_each_function)
{
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int count = static_cast<int>(c.head.size());
        const frame_length request = request_length(c.head.data(), count);
        const frame_length reply = reply_length(c.head.data(), count);
        EXPECT_EQ(request.kind, c.request_kind);
        if (c.request_kind == length_kind::known) {
            EXPECT_EQ(request.length, c.request_length);
        }
        EXPECT_EQ(reply.kind, c.reply_kind);
        if (c.reply_kind == length_kind::known) {
            EXPECT_EQ(reply.length, c.reply_length);
        }
    }
}

TEST(frame_layout, a_count_past_the_largest_frame_is_no_frame)
{
    // 0xFF bytes of registers would need a frame of 260 bytes.
    const std::uint8_t head[] = {0x01, 0x03, 0xFF};
    EXPECT_EQ(reply_length(head, 3).kind, length_kind::impossible);
}

} // namespace
