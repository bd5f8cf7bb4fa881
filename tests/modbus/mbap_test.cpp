// Modbus TCP framing: the request as a gateway receives it, and what is
// taken from the stream that comes back.

#include "modbus/mbap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Writes bytes as pairs of hex digits with single spaces between them. A failed comparison is then
// readable, and the first two bytes of a frame are the first five characters of its text.
std::string hex(const bytes& b)
{
    std::string text;
    // Room for a space, two digits and the terminating zero, which is the most one byte needs.
    char piece[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", b[i]);
        text += piece;
    }
    return text;
}

} // namespace

// Wrapping drops the two CRC bytes and puts a header of six bytes in front, so a frame of 8 bytes
// becomes 8 - 2 + 6 = 12. The length field counts what follows it, unit and PDU: 00 06 here.
TEST(Mbap, TheRtuRequestInItsFrame)
{
    // 11 03 00 6B 00 03 with its CRC: the worked example of the standard.
    const bytes rtu = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
    bytes frame(rtu.size() + 4);
    EXPECT_EQ(wrap_in_mbap(0x0001, rtu.data(), static_cast<int>(rtu.size()), frame.data()), 12);
    EXPECT_EQ(hex(frame), "00 01 00 00 00 06 11 03 00 6B 00 03");
    // The same buffer is written again with another transaction number, which must go out high
    // byte first.
    EXPECT_EQ(wrap_in_mbap(0xBEEF, rtu.data(), static_cast<int>(rtu.size()), frame.data()), 12);
    EXPECT_EQ(hex(frame).substr(0, 5), "BE EF");
    // Report Server ID: unit and function only.
    const bytes server_id = {0x05, 0x11, 0xC2, 0xEC};
    bytes short_frame(8);
    EXPECT_EQ(wrap_in_mbap(7, server_id.data(), 4, short_frame.data()), 8);
    EXPECT_EQ(hex(short_frame), "00 07 00 00 00 02 05 11");
}

TEST(Mbap, TheReplyBackInItsRtuForm)
{
    const bytes frame = {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x11, 0x03, 0x02, 0x00, 0x2A};
    // The way back takes off six header bytes and adds two of CRC: 11 - 6 + 2 = 7.
    bytes rtu(frame.size() - 4);
    EXPECT_EQ(unwrap_from_mbap(frame.data(), static_cast<int>(frame.size()), rtu.data()), 7);
    // 11 03 02 00 2A and its CRC, low byte first.
    EXPECT_EQ(hex(rtu), "11 03 02 00 2A F8 58");
}

// All cases in the table are scanned for transaction 0x1234, unit 7 and function 3. A frame that
// is well formed but not the one sought is "other" and keeps its length, so it can be stepped
// over. A header that cannot be right is "broken" and has length 0, as there is no telling where
// the next frame begins.
TEST(Mbap, WhatTheStreamHolds)
{
    const bytes reply = {0x12, 0x34, 0x00, 0x00, 0x00, 0x05, 0x07, 0x03, 0x02, 0x00, 0x2A};
    const bytes exception = {0x12, 0x34, 0x00, 0x00, 0x00, 0x03, 0x07, 0x83, 0x0B};
    const bytes stale = {0x12, 0x33, 0x00, 0x00, 0x00, 0x05, 0x07, 0x03, 0x02, 0x00, 0x2A};
    bytes other_protocol = reply;
    other_protocol[3] = 0x01;
    bytes too_long = reply;
    too_long[4] = 0x01; // 256 + 5 bytes follow
    bytes too_short = reply;
    too_short[5] = 0x01; // only the unit follows
    bytes other_unit = reply;
    other_unit[6] = 0x09;
    bytes other_function = reply;
    other_function[7] = 0x04;
    const struct {
        const char* name;
        bytes data;
        // Given apart from the data, so that the same reply can be cut: 10 of its 11 bytes already
        // tell the full length, 5 do not.
        int count;
        mbap_state state;
        int length;
        mbap_fault fault;
        // The value found where the fault lies, such as transaction 0x1233 or the announced length
        // 0x105; 0 when there is no fault.
        int seen;
    } cases[] = {
        {"whole reply", reply, 11, mbap_state::reply, 11, mbap_fault::none, 0},
        {"reply cut", reply, 10, mbap_state::incomplete, 11, mbap_fault::none, 0},
        {"header cut", reply, 5, mbap_state::incomplete, 0, mbap_fault::none, 0},
        {"exception", exception, 9, mbap_state::reply, 9, mbap_fault::none, 0},
        {"another transaction", stale, 11, mbap_state::other, 11, mbap_fault::transaction, 0x1233},
        {"another unit", other_unit, 11, mbap_state::other, 11, mbap_fault::unit, 9},
        {"another function", other_function, 11, mbap_state::other, 11, mbap_fault::function, 4},
        {"another protocol", other_protocol, 11, mbap_state::broken, 0, mbap_fault::protocol, 1},
        {"longer than a frame can be", too_long, 11, mbap_state::broken, 0, mbap_fault::length,
         0x105},
        {"shorter than a frame can be", too_short, 11, mbap_state::broken, 0, mbap_fault::length,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const mbap_scan scan = scan_mbap(c.data.data(), c.count, 0x1234, 7, 0x03);
        EXPECT_EQ(scan.state, c.state);
        EXPECT_EQ(scan.length, c.length);
        EXPECT_EQ(scan.fault, c.fault);
        EXPECT_EQ(scan.seen, c.seen);
    }
    // Another unit or function is not this reply.
    EXPECT_EQ(scan_mbap(reply.data(), 11, 0x1234, 8, 0x03).state, mbap_state::other);
    EXPECT_EQ(scan_mbap(reply.data(), 11, 0x1234, 7, 0x04).state, mbap_state::other);
}
