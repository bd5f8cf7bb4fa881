/*
 * Checks how the length of a Modbus RTU frame is told from the bytes that have come so far. A
 * table of frame heads goes through both request_length and reply_length, so the same bytes are
 * judged in either direction; a second test gives reply_length counts too large for a frame.
 * reply_length_to is tested apart, because it also gets the request and reports more: a least
 * length while bytes are still needed, and the announced length when that is past a frame. Lengths
 * run from the address to the end of the CRC.
 */
#include "modbus/frame_layout.h"

#include "modbus/frame_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The head is judged once as a request and once as a reply, so a row can hold two different
// outcomes. A length of 0 stands beside a kind other than known and is not compared.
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
    {"read device identification: objects not come",
     {0x01, 0x2B, 0x0E},
     length_kind::known,
     7,
     length_kind::need_more,
     0},
    // Read code 1, conformity 0x81, no more, next 0, two objects: "AB" and
    // "C", then the CRC.
    {"read device identification, two objects",
     {0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02, 0x00, 0x02, 'A', 'B', 0x01, 0x01},
     length_kind::known,
     7,
     length_kind::known,
     17},
    {"read device identification: an object's length not come",
     {0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02, 0x00},
     length_kind::known,
     7,
     length_kind::need_more,
     0},
    {"another MEI type (CANopen)", {0x01, 0x2B, 0x0D}, length_kind::unknown, 0, length_kind::unknown, 0},
    {"encapsulated interface: MEI type not come",
     {0x01, 0x2B},
     length_kind::need_more,
     0,
     length_kind::need_more,
     0},
    {"read exception status", {0x01, 0x07}, length_kind::known, 4, length_kind::known, 5},
    {"mask write register", {0x01, 0x16}, length_kind::known, 10, length_kind::known, 10},
    {"read and write registers, 4 bytes written",
     {0x01, 0x17, 0x00, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x02, 0x04},
     length_kind::known,
     17,
     length_kind::known,
     5},
    {"read file record, 7 bytes", {0x01, 0x14, 0x07}, length_kind::known, 12, length_kind::known, 12},
    {"exception reply", {0x01, 0x83, 0x02}, length_kind::impossible, 0, length_kind::known, 5},
    {"user function 65", {0x01, 0x41}, length_kind::unknown, 0, length_kind::unknown, 0},
    {"reserved address 248", {0xF8, 0x03}, length_kind::impossible, 0, length_kind::impossible, 0},
    {"broadcast write", {0x00, 0x06}, length_kind::known, 8, length_kind::impossible, 0},
    {"function 0", {0x01, 0x00}, length_kind::impossible, 0, length_kind::impossible, 0},
    {"address only", {0x01}, length_kind::need_more, 0, length_kind::need_more, 0},
};

TEST(frame_layout, lengths_follow_each_function)
{
    // For example, 11 03 04 as a request is 8 bytes, its third byte being part of the start
    // address; as a reply it is 3 + 4 + 2 = 9. The identification reply with two objects is 8 + (2
    // + 2) + (2 + 1) + 2 = 17, told from 14 bytes, before the last text has come.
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
    // 3 + 255 + 2 = 260 is over the 256 bytes of the largest RTU frame, so the answer is not
    // need_more although no data has come.
    EXPECT_EQ(reply_length(head, 3).kind, length_kind::impossible);
    // An identification object of 250 bytes ends past any frame.
    const std::uint8_t identity[] = {0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x01, 0x00, 250};
    // The header, the object's id and length, its text and the CRC make 8 + 2 + 250 + 2 = 262
    // bytes.
    EXPECT_EQ(reply_length(identity, 10).kind, length_kind::impossible);
}

// The collector's view: the reply's layout is its request's, and a length
// past the largest frame is given as announced, for the refusal to say.
TEST(frame_layout, a_reply_is_read_in_the_layout_of_its_request)
{
    // Unlike in layout_case, the length also counts for need_more, as the least the reply can
    // still be: 5 without a byte count (3 + 0 + 2), 10 without the full identification header (8 +
    // 2), and 12 when an object's length is awaited (8 + 2 + 2).
    struct to_case {
        const char* name;
        std::vector<std::uint8_t> request;
        std::vector<std::uint8_t> head;
        length_kind kind;
        int length;
    };
    // The requests are whole frames with their CRC, while the reply heads are cut off where the
    // case needs it.
    const std::vector<std::uint8_t> read = with_crc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01});
    const std::vector<std::uint8_t> identify = with_crc({0x05, 0x2B, 0x0E, 0x01, 0x00});
    const to_case cases[] = {
        {"byte count", read, {0x05, 0x03, 0x02}, length_kind::known, 7},
        {"byte count not come", read, {0x05, 0x03}, length_kind::need_more, 5},
        {"byte count past a frame", read, {0x05, 0x03, 0xFF}, length_kind::known, 260},
        {"exception", read, {0x05, 0x83}, length_kind::known, 5},
        {"exception to identification", identify, {0x05, 0xAB}, length_kind::known, 5},
        {"identification header not come", identify, {0x05, 0x2B, 0x0E, 0x01},
         length_kind::need_more, 10},
        {"no objects", identify, {0x05, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x00},
         length_kind::known, 10},
        // Objects are read whatever MEI type the reply names; the decoder
        // refuses it.
        {"another MEI type in the reply", identify,
         {0x05, 0x2B, 0x0D, 0x01, 0x81, 0x00, 0x00, 0x01, 0x00, 0x01},
         length_kind::known, 13},
        {"an object's header not come", identify,
         {0x05, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x01, 0x00},
         length_kind::need_more, 12},
        {"objects past a frame", identify,
         {0x05, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02, 0x00, 250},
         length_kind::known, 262},
        {"a user function", with_crc({0x05, 0x41}), {0x05, 0x41, 0x02}, length_kind::unknown, 0},
    };
    for (const to_case& c : cases) {
        SCOPED_TRACE(c.name);
        // With MEI type 0D in the reply the objects are still walked: 8 + 2 + 1 + 2 = 13, where
        // reply_length says unknown. With a first object of 250 bytes, 262 is known although the
        // second object's header has not come, since the length is already past a frame.
        const frame_length reply = reply_length_to(c.request.data(), static_cast<int>(c.request.size()),
                                                   c.head.data(), static_cast<int>(c.head.size()));
        EXPECT_EQ(reply.kind, c.kind);
        // The user function has no length to tell, so its row is checked by kind alone.
        if (c.kind != length_kind::unknown) {
            EXPECT_EQ(reply.length, c.length);
        }
    }
}

} // namespace
