// The reply collector's decisions, one delivery at a time: what is taken at
// once, what is held back for a moment, what is let go, and what never
// makes a reply.

#include "modbus/reply_collector.h"

#include "support/modbus_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Builds a read request of eight bytes: address, function, start and count with the high byte
// first, then the CRC. Many tests below pass a plain 8 to begin_collecting because of this fixed
// size.
bytes request_for(int address, int start, int count, std::uint8_t function = 3)
{
    // The casts keep the low eight bits, so a start of 688 (0x02B0) is split into 02 and B0.
    return with_crc({static_cast<std::uint8_t>(address), function,
                     static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
                     static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

// Builds the reply to a read of registers. The byte count is twice the number of values and has to
// fit one byte, so more than 127 values would wrap it; the longest list used here is 125.
bytes reply_for(int address, const std::vector<unsigned>& values, std::uint8_t function = 3)
{
    bytes frame = {static_cast<std::uint8_t>(address), function,
                   static_cast<std::uint8_t>(2 * values.size())};
    for (unsigned v : values) {
        frame.push_back(static_cast<std::uint8_t>(v >> 8));
        frame.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return with_crc(frame);
}

// Puts several frames into one delivery, for the cases where a single read brings more than one of
// them.
bytes joined(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Takes the bytes from `from` up to but not including `to`, so two cuts that share a bound rebuild
// the whole. The bounds must be in order and within the frame.
bytes cut(const bytes& b, std::size_t from, std::size_t to)
{
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

// One course of an exchange: each entry of deliveries is one call of take_bytes, so where the
// bytes are divided is part of the case.
struct collection_case {
    const char* name;
    bytes request;
    std::vector<bytes> deliveries;
    reply_state state; // after the last delivery
    // What finish_collecting makes of the state. The two are listed apart because they need not
    // agree at first sight: a reply that is held back still ends as answered.
    exchange_outcome outcome;
    std::vector<std::uint16_t> values;
    // The defaults let a case without an exception or an echo leave out its last two fields.
    int exception_code = 0;
    bool echo_skipped = false;
};

// GoogleTest finds this by the type of its argument and prints a failed case by its name instead
// of dumping the bytes of the struct.
void PrintTo(const collection_case& c, std::ostream* os)
{
    *os << c.name;
}

// Carries no state of its own; each case makes a fresh collector. The cases run under the prefix
// "Deliveries/", which keeps them apart from the plain tests that also use the suite name
// Collection.
class Collection : public testing::TestWithParam<collection_case> {};

// Start register 688, one register, address 4: the reply with 0xB000 is the
// request's first seven bytes.
const bytes request_4_688 = request_for(4, 688, 1);
// The start's high byte 02 doubles as a byte count, and B0 00 as the one register. For the match
// to go on, the reply's CRC must begin with 01, the low byte of the request's quantity. It does,
// which the fixture test below confirms.
const bytes reply_4_688 = reply_for(4, {0xB000});
// Start register 1024, two registers: a reply whose values are the request's
// bytes 3 to 6 begins with the whole request (the CRC low byte of data that
// ends in its own CRC low byte is that CRC's high byte).
const bytes request_1_1024 = request_for(1, 1024, 2);
// The bytes of the two registers are 00 00 02 and the request's CRC low byte. The reply has 9
// bytes, one more than the request it begins with. It reads request_1_1024, so it has to be
// defined after it.
const bytes reply_1_1024 = reply_for(1, {0x0000, 0x0200u | request_1_1024[6]});
// Start register 800, one register: the echo is a frame with byte count 3
// and a correct CRC.
const bytes request_1_800 = request_for(1, 800, 1);

} // namespace

// The lookalike cases prove something only while these frames really coincide. If a helper or a
// register number changes, this test fails first and tells why the others no longer apply.
TEST(CollectionFixtures, TheLookalikesLookAlike)
{
    EXPECT_EQ(cut(request_4_688, 0, 7), reply_4_688);
    EXPECT_EQ(cut(reply_1_1024, 0, 8), request_1_1024);
    // Byte 2 is 03, the high byte of start 800. Read as a byte count it gives a frame of 3 + 5 = 8
    // bytes, exactly the size of the request.
    EXPECT_EQ(request_1_800[2] + 5, 8);
}

// Plays one case: begin, one take_bytes for each delivery, then finish. The state is checked
// before finish_collecting, as it is the one the last delivery left, and the decoded values after
// it.
TEST_P(Collection, StateOutcomeAndValues)
{
    const collection_case& c = GetParam();
    reply_collector collector;
    begin_collecting(collector, c.request.data(), 8);
    // The clock is advanced before each call, so the deliveries are stamped 1100, 1200 and so on.
    std::int64_t now = 1000;
    for (const bytes& delivery : c.deliveries)
        take_bytes(collector, delivery.data(), static_cast<int>(delivery.size()), now += 100);
    EXPECT_EQ(collector.state, c.state);
    exchange_result result;
    // Filling the result with a pattern shows any checked field that finish_collecting fails to
    // set; a zeroed result would hide a count or an exception code left untouched.
    std::memset(&result, 0xA5, sizeof result);
    finish_collecting(collector, result);
    EXPECT_EQ(result.outcome, c.outcome);
    // bytes_received counts what the line brought, so an echo, strays and refused frames are in
    // the sum as well as the reply.
    int total = 0;
    for (const bytes& delivery : c.deliveries)
        total += static_cast<int>(delivery.size());
    EXPECT_EQ(result.bytes_received, total);
    // Stops the case when the count is wrong, as the loop below would otherwise compare values
    // that were not decoded.
    ASSERT_EQ(result.value_count, static_cast<int>(c.values.size()));
    for (std::size_t i = 0; i < c.values.size(); ++i)
        EXPECT_EQ(result.values[i], c.values[i]) << i;
    EXPECT_EQ(result.exception_code, c.exception_code);
    EXPECT_EQ(collector.echo_skipped, c.echo_skipped);
}

// The lambda turns each case's name into part of the test name, so names must be unique and made
// of letters, digits and underscores. For decoding, a byte count of 05 gives two registers and
// drops the fifth byte, and 04 with one register asked gives just the first. A frame with a byte
// behind it in the same read is not taken, while one with strays, an echo or another slave's frame
// before it is.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, Collection,
    testing::Values(
        collection_case{"one_register_at_once",
                        request_for(1, 0, 1),
                        {{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B}},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {42}},
        collection_case{"in_three_pieces",
                        request_for(1, 0, 2),
                        {{0x01, 0x03}, {0x04, 0x01, 0x02}, {0xFF, 0xFF, 0x5B, 0xBF}},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {258, 65535}},
        collection_case{"byte_count_zero",
                        request_for(1, 0, 1),
                        {{0x01, 0x03, 0x00, 0x20, 0xF0}},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {}},
        collection_case{"odd_byte_count_drops_its_last_byte",
                        request_for(1, 0, 3),
                        {{0x01, 0x03, 0x05, 0x00, 0x01, 0x00, 0x02, 0x07, 0xF3, 0xCC}},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {1, 2}},
        collection_case{"more_registers_than_asked",
                        request_for(1, 0, 1),
                        {{0x01, 0x03, 0x04, 0x00, 0x07, 0x00, 0x08, 0x4A, 0x34}},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {7}},
        collection_case{"exception_ends_at_its_fifth_byte",
                        request_for(1, 0, 1),
                        {{0x01, 0x83, 0x02, 0xC0, 0xF1}},
                        reply_state::complete,
                        exchange_outcome::exception_reply,
                        {},
                        2},
        collection_case{"input_registers",
                        request_for(1, 0, 1, 4),
                        {reply_for(1, {42}, 4)},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {42}},
        collection_case{"input_register_exception",
                        request_for(1, 0, 1, 4),
                        {with_crc({0x01, 0x84, 0x02})},
                        reply_state::complete,
                        exchange_outcome::exception_reply,
                        {},
                        2},
        collection_case{"function_3_reply_to_a_function_4_request",
                        request_for(1, 0, 1, 4),
                        {reply_for(1, {42}, 3)},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {}},
        collection_case{"other_function_with_good_crc",
                        request_for(1, 0, 1),
                        {{0x01, 0x04, 0x02, 0x00, 0x2A, 0x38, 0xEF}},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {}},
        collection_case{"bad_crc",
                        request_for(1, 0, 1),
                        {{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9A}},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {}},
        // Its CRC passes over what came, but it is shorter than announced.
        collection_case{"shorter_than_announced",
                        request_for(1, 0, 2),
                        {{0x01, 0x03, 0x04, 0x00, 0x2A, 0xD9, 0x9A}},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {}},
        collection_case{"bytes_behind_it_in_the_same_read",
                        request_for(1, 0, 1),
                        {{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B, 0x55}},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {}},
        collection_case{"four_bytes",
                        request_for(1, 0, 1),
                        {{0x01, 0x03, 0x02, 0x00}},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {}},
        collection_case{
            "nothing", request_for(1, 0, 1), {}, reply_state::waiting, exchange_outcome::silent, {}},
        // A slow slave's late reply, then the probed slave's.
        collection_case{"late_reply_of_another_address_first",
                        request_for(4, 0, 1),
                        {reply_for(3, {33}), reply_for(4, {44})},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {44}},
        collection_case{"both_in_one_read",
                        request_for(4, 0, 1),
                        {joined({reply_for(3, {33}), reply_for(4, {44})})},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {44}},
        collection_case{"other_address_alone",
                        request_for(2, 0, 1),
                        {reply_for(1, {42})},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {}},
        // A transceiver turning round.
        collection_case{"one_stray_byte",
                        request_for(5, 0, 1),
                        {joined({{0x00}, reply_for(5, {42})})},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {42}},
        collection_case{"three_stray_bytes_apart",
                        request_for(5, 0, 1),
                        {{0xFF, 0x00}, {0xFF}, reply_for(5, {42})},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {42}},
        collection_case{"stray_bytes_and_no_reply",
                        request_for(5, 0, 1),
                        {{0x00, 0xFF, 0x00}},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {}},
        // Behind an echoing adapter.
        collection_case{"echo_then_reply",
                        request_for(5, 0, 1),
                        {request_for(5, 0, 1), reply_for(5, {42})},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {42},
                        0,
                        true},
        collection_case{"echo_and_reply_in_one_read",
                        request_for(5, 0, 1),
                        {joined({request_for(5, 0, 1), reply_for(5, {42})})},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {42},
                        0,
                        true},
        collection_case{
            "echo_cut_in_two_then_reply",
            request_for(5, 0, 1),
            {cut(request_for(5, 0, 1), 0, 3), cut(request_for(5, 0, 1), 3, 8), reply_for(5, {42})},
            reply_state::complete,
            exchange_outcome::answered,
            {42},
            0,
            true},
        collection_case{"echo_cut_with_the_reply_in_the_second_piece",
                        request_for(5, 0, 1),
                        {cut(request_for(5, 0, 1), 0, 7),
                         joined({cut(request_for(5, 0, 1), 7, 8), reply_for(5, {42})})},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {42},
                        0,
                        true},
        collection_case{"echo_then_exception",
                        request_for(5, 0, 1),
                        {request_for(5, 0, 1), with_crc({0x05, 0x83, 0x02})},
                        reply_state::complete,
                        exchange_outcome::exception_reply,
                        {},
                        2,
                        true},
        collection_case{"echo_alone",
                        request_for(5, 0, 1),
                        {request_for(5, 0, 1)},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {},
                        0,
                        true},
        // The echo is a well-formed frame at registers 768 to 1023, whole or
        // with the reply behind it.
        collection_case{"echo_that_reads_as_a_frame_alone",
                        request_1_800,
                        {request_1_800},
                        reply_state::waiting,
                        exchange_outcome::invalid_reply,
                        {},
                        0,
                        true},
        collection_case{"echo_that_reads_as_a_frame_then_reply",
                        request_1_800,
                        {request_1_800, reply_for(1, {9})},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {9},
                        0,
                        true},
        // A genuine reply that looks like the request is held back, and taken
        // when nothing follows it.
        collection_case{"reply_equal_to_the_requests_first_seven_bytes",
                        request_4_688,
                        {reply_4_688},
                        reply_state::held_back,
                        exchange_outcome::answered,
                        {0xB000}},
        collection_case{"reply_beginning_with_the_whole_request",
                        request_1_1024,
                        {reply_1_1024},
                        reply_state::held_back,
                        exchange_outcome::answered,
                        {0x0000, static_cast<std::uint16_t>(0x0200u | request_1_1024[6])}},
        collection_case{"the_lookalike_as_an_echo_with_the_reply_behind_it",
                        request_4_688,
                        {reply_4_688, cut(request_4_688, 7, 8), reply_4_688},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {0xB000},
                        0,
                        true},
        collection_case{"lookalike_with_another_reply_behind_it",
                        request_1_1024,
                        {request_1_1024, reply_for(1, {5, 6})},
                        reply_state::complete,
                        exchange_outcome::answered,
                        {5, 6},
                        0,
                        true}),
    [](const testing::TestParamInfo<collection_case>& info) { return info.param.name; });

// A request read as its own reply would make an absent slave seem present. Starts 768, 800 and
// 1023 have the high byte 03, so their echo is a frame of 8 bytes with a good CRC by the rules of
// a reply; start 0 is the ordinary case.
TEST(Collection, TheRequestItselfIsNeverAReplyHoweverItComes)
{
    for (int start : {0, 768, 800, 1023}) {
        const bytes request = request_for(1, start, 1);
        // The echo is cut at every place. A split of 0 makes the first delivery empty, which must
        // change nothing.
        for (std::size_t split = 0; split < request_size; ++split) {
            reply_collector c;
            begin_collecting(c, request.data(), 8);
            take_bytes(c, request.data(), static_cast<int>(split), 10);
            take_bytes(c, request.data() + split, static_cast<int>(request_size - split), 20);
            exchange_result result{};
            finish_collecting(c, result);
            EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply) << start << " " << split;
            // The echo is no reply, but its eight bytes still count as received.
            EXPECT_EQ(result.bytes_received, 8);
        }
    }
}

TEST(Collection, AHeldBackReplyWithABytePastItIsRefused)
{
    // The lookalike's eighth byte came: it was the echo, cut, not a reply.
    reply_collector c;
    begin_collecting(c, request_4_688.data(), 8);
    // Seven bytes are a complete reply with a good CRC, yet also the start of the request. Both
    // readings are open, so the collector neither completes nor refuses.
    EXPECT_EQ(take_bytes(c, reply_4_688.data(), 7, 10), reply_state::held_back);
    // The eighth byte settles it: the request is now whole, so the bytes are skipped as its echo
    // and the wait for a reply starts anew.
    EXPECT_EQ(take_bytes(c, request_4_688.data() + 7, 1, 20), reply_state::waiting);
    EXPECT_TRUE(c.echo_skipped);
    exchange_result result{};
    finish_collecting(c, result);
    // With the echo gone nothing is left to take, and the reply that was held back a moment ago
    // must not come back as the answer.
    EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
    EXPECT_EQ(result.bytes_received, 8);
}

TEST(Collection, AReplyBehindAFrameThatMayStillBeComingIsHeldBack)
{
    // A byte 01 followed by 03 inside another slave's frame may begin a
    // reply of 0x2A + 5 bytes; the exact reply behind it is taken only once
    // nothing more comes.
    const bytes noise = {0x07, 0x01, 0x03, 0x2A};
    reply_collector c;
    begin_collecting(c, request_for(1, 0, 1).data(), 8);
    // The 07 cannot begin a frame of address 1 and is let go, which leaves 01 03 2A as the start
    // of a possible reply.
    EXPECT_EQ(take_bytes(c, noise.data(), 4, 10), reply_state::waiting);
    // The place is counted in the bytes still held, not in all that were received: once the 07 is
    // gone, the frame begins at 0.
    EXPECT_EQ(c.frame_start, 0);
    // A byte count of 0x2A announces 42 data bytes, and address, function, count and CRC add five:
    // 47 bytes.
    EXPECT_EQ(c.frame_length, 0x2A + 5);
    const bytes reply = reply_for(1, {42});
    // Eleven bytes have come of which the longer frame would need 46 after its start's neighbour
    // was dropped, so it may still be coming. The last seven are a valid reply, so they are kept
    // as the answer should the line fall silent.
    EXPECT_EQ(take_bytes(c, reply.data(), 7, 20), reply_state::held_back);
    exchange_result result{};
    finish_collecting(c, result);
    EXPECT_EQ(result.outcome, exchange_outcome::answered);
    EXPECT_EQ(result.values[0], 42);
}

TEST(Collection, TheFrameBegunAndItsAnnouncedLength)
{
    // What the link stretches its deadline by: where the reply began and
    // how long it says it is, through strays let go before it.
    reply_collector c;
    // The request asks for 125 registers, so that a byte count of 250 is the one expected.
    begin_collecting(c, request_for(9, 0, 125).data(), 8);
    const bytes strays = {0x00, 0xFF};
    take_bytes(c, strays.data(), 2, 100);
    // Neither stray can begin a frame of address 9, so there is no frame to wait for and no start
    // to report.
    EXPECT_EQ(c.frame_start, -1);
    const bytes start = {0x09};
    take_bytes(c, start.data(), 1, 200);
    EXPECT_EQ(c.frame_start, 0);
    EXPECT_EQ(c.frame_length, 5); // the least a frame can be
    // The time of the read that brought the frame's first byte, not that of the strays at 100.
    EXPECT_EQ(frame_begun_us(c), 200);
    const bytes more = {0x03, 250, 0x00};
    take_bytes(c, more.data(), 3, 300);
    // The count byte is in, so the least length of 5 gives way to 250 + 5 = 255.
    EXPECT_EQ(c.frame_length, 255);
    // More bytes at 300 do not move the start. A deadline reckoned from it would otherwise be
    // pushed back by every read.
    EXPECT_EQ(frame_begun_us(c), 200);
    // The two strays are gone from the held bytes but stay counted, so frame_start alone does not
    // tell how much was received before the frame.
    EXPECT_EQ(c.strays_skipped, 2);
    EXPECT_EQ(c.state, reply_state::waiting);
}

TEST(Collection, ALongReplyFillsTheBufferBehindStraysAndAnEcho)
{
    // 125 registers are 255 bytes: with an echo and a stray before them,
    // more than the buffer holds arrives, and the reply still fits.
    const bytes request = request_for(9, 0, 125);
    std::vector<unsigned> values;
    // Register i holds i * 3, so the last one must decode to 124 * 3 = 372, which shows that the
    // tail of the reply was kept.
    for (unsigned i = 0; i < 125; ++i)
        values.push_back(i * 3);
    // The echo, one stray and the reply come to 8 + 1 + 255 = 264 bytes.
    const bytes all = joined({request, {0x00}, reply_for(9, values)});
    reply_collector c;
    begin_collecting(c, request.data(), 8);
    std::size_t at = 0;
    // Reads like a caller that respects bytes_wanted, at most 64 bytes at a time. The loop moves
    // on only if the collector wants at least one byte for as long as it is waiting.
    while (at < all.size() && c.state == reply_state::waiting) {
        const int piece = std::min<int>(bytes_wanted(c), 64);
        const int count = std::min<int>(piece, static_cast<int>(all.size() - at));
        // The offset serves as the time, so each read has a later stamp than the one before.
        take_bytes(c, all.data() + at, count, static_cast<std::int64_t>(at));
        at += static_cast<std::size_t>(count);
    }
    // The collection must end exactly with the last byte: stopping earlier would leave part of the
    // reply unread.
    EXPECT_EQ(at, all.size());
    EXPECT_EQ(c.state, reply_state::complete);
    exchange_result result{};
    finish_collecting(c, result);
    EXPECT_EQ(result.outcome, exchange_outcome::answered);
    EXPECT_EQ(result.bytes_received, static_cast<int>(all.size()));
    ASSERT_EQ(result.value_count, 125);
    EXPECT_EQ(result.values[124], 372);
}

// 0x55 is neither the address asked nor the start of the echo, so no frame ever begins. After 200
// bytes the wait goes on; 56 more make 256, a buffer's worth, and end it.
TEST(Collection, AFullBufferOfBytesThatBeginNoReplyEndsTheWait)
{
    reply_collector c;
    begin_collecting(c, request_for(5, 0, 1).data(), 8);
    const bytes noise(100, 0x55);
    take_bytes(c, noise.data(), 100, 1);
    take_bytes(c, noise.data(), 100, 2);
    EXPECT_EQ(c.state, reply_state::waiting);
    EXPECT_EQ(take_bytes(c, noise.data(), 56, 3), reply_state::overflowing);
    exchange_result result{};
    finish_collecting(c, result);
    EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
    // Bytes that were let go on the way are still in the count.
    EXPECT_EQ(result.bytes_received, 256);
}

TEST(Collection, PastAFullBufferOnlyAFrameBegunWithinItIsReadOn)
{
    // A flooded line: a buffer's worth of bytes, the last two of which may
    // begin a reply of 0x20 + 5 bytes. The wait reads on to that frame's
    // end and no further, whatever else keeps coming.
    const bytes request = request_for(5, 0, 1);
    reply_collector c;
    begin_collecting(c, request.data(), 8);
    // 254 bytes of noise and the two that follow, 05 03, fill the 256 exactly, with the possible
    // frame at their very end.
    bytes flood(254, 0x55);
    flood.push_back(0x05);
    flood.push_back(0x03);
    take_bytes(c, flood.data(), 256, 1);
    // The amount alone would end the wait here. The frame begun in the last two bytes is what
    // keeps it open.
    EXPECT_EQ(c.state, reply_state::waiting);
    EXPECT_EQ(bytes_wanted(c), 3); // to the least a frame can be
    const bytes count = {0x20, 0x55, 0x55};
    take_bytes(c, count.data(), 3, 2);
    // The frame is 0x20 + 5 = 37 bytes long and five of them are in, so 32 are left to read.
    EXPECT_EQ(bytes_wanted(c), 0x20);
    const bytes rest(0x20, 0x55);
    // The last bytes end the frame, and as they are no valid CRC there is no reply. With the
    // buffer's worth already used up the wait is over.
    EXPECT_EQ(take_bytes(c, rest.data(), static_cast<int>(rest.size()), 3),
              reply_state::overflowing);
    // Wanting nothing is the sign for the reading side to stop.
    EXPECT_EQ(bytes_wanted(c), 0);
    exchange_result result{};
    finish_collecting(c, result);
    // 256 + 3 + 32 = 291 bytes: the count goes past the buffer's worth when a frame was read on.
    EXPECT_EQ(result.bytes_received, 256 + 3 + 0x20);

    // A frame that begins past the buffer's worth does not take it on.
    reply_collector d;
    begin_collecting(d, request.data(), 8);
    const bytes noise(256, 0x55);
    take_bytes(d, noise.data(), 256, 1);
    // Unlike the case above, no frame was open at byte 256, so the wait ends at once.
    EXPECT_EQ(d.state, reply_state::overflowing);
    EXPECT_EQ(bytes_wanted(d), 0);
}

TEST(Collection, AByteCountPastTheBufferIsNoReply)
{
    reply_collector c;
    begin_collecting(c, request_for(5, 0, 1).data(), 8);
    // A count of 0xFC is 252 data bytes and makes a frame of 257, one more than the 256 that fit.
    // Waiting for it would be in vain, so it is refused as soon as the count is seen.
    const bytes frame = {0x05, 0x03, 0xFC, 0x00};
    take_bytes(c, frame.data(), 4, 1);
    EXPECT_EQ(c.frame_start, -1);
    EXPECT_EQ(c.last_refusal.kind, refusal_kind::length_mismatch);
    // The refusal keeps the length that was announced, 257, so that a message can name it.
    EXPECT_EQ(c.last_refusal.first, 0xFC + 5);
}

TEST(Collection, WhyBytesWereRefused)
{
    const struct {
        const char* name;
        bytes request;
        bytes delivery;
        // What first and second hold depends on the kind: the address or the function found, the
        // CRC received and the one computed, or the length announced and the one that came. CRCs
        // are put together low byte first, so 39 9A on the line is 0x9A39.
        refusal expected;
    } cases[] = {
        {"wrong_address",
         request_for(4, 0, 1),
         reply_for(3, {33}),
         {refusal_kind::wrong_address, 3, 0}},
        {"wrong_function",
         request_for(4, 0, 1),
         reply_for(4, {33}, 4),
         {refusal_kind::wrong_function, 4, 0}},
        {"crc_mismatch",
         request_for(1, 0, 1),
         {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9A},
         {refusal_kind::crc_mismatch, 0x9A39, 0x9B39}},
        {"bytes_behind",
         request_for(1, 0, 1),
         {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B, 0x00},
         {refusal_kind::length_mismatch, 7, 8}},
    };
    // The outcome is not looked at here. last_refusal can be read straight after take_bytes,
    // without finish_collecting.
    for (const auto& t : cases) {
        reply_collector c;
        begin_collecting(c, t.request.data(), 8);
        take_bytes(c, t.delivery.data(), static_cast<int>(t.delivery.size()), 1);
        EXPECT_EQ(c.last_refusal.kind, t.expected.kind) << t.name;
        EXPECT_EQ(c.last_refusal.first, t.expected.first) << t.name;
        EXPECT_EQ(c.last_refusal.second, t.expected.second) << t.name;
    }
}

// A reply from another address names that address, also where the probed
// address's value appears inside it (a reply to a read of one register
// always holds 03 and 02), whether it comes in one piece or byte by byte.
TEST(Collection, AFrameFromAnotherAddressIsRefusedForItsAddress)
{
    // The frame is 01 03 02 03 03 and its CRC. To a probe of address 3 the inner 03 03 looks like
    // the start of a reply, yet the refusal must name address 1.
    bytes values_like_a_frame = reply_for(1, {0x0303});
    bytes bad_crc = reply_for(3, {7});
    // Flipping the high byte of the CRC spoils it and leaves the address, function and length
    // right. The expected refusal flips it back to get the CRC that would have been correct.
    bad_crc.back() ^= 0xFF;
    const struct {
        const char* name;
        bytes request;
        bytes delivery;
        refusal expected;
        bool pending_inside = false; // a frame may begin inside the other one
    } cases[] = {
        {"probe 2, reply of 1", request_for(2, 0, 1), reply_for(1, {5}),
         {refusal_kind::wrong_address, 1, 0}},
        {"probe 3, reply of 1", request_for(3, 0, 1), reply_for(1, {5}),
         {refusal_kind::wrong_address, 1, 0}},
        {"probe 2, reply of 1 holding 02 02", request_for(2, 0, 1), reply_for(1, {0x0202}),
         {refusal_kind::wrong_address, 1, 0}},
        {"probe 3, reply of 1 holding 03 03", request_for(3, 0, 1), values_like_a_frame,
         {refusal_kind::wrong_address, 1, 0}, true},
        {"probe 2, exception of 1", request_for(2, 0, 1), with_crc({0x01, 0x83, 0x02}),
         {refusal_kind::wrong_address, 1, 0}},
        {"probe 4, function 4 reply of 9", request_for(4, 0, 1, 4), reply_for(9, {0x0400}, 4),
         {refusal_kind::wrong_address, 9, 0}},
        // Past the other frame, a frame of the probed address says more.
        {"reply of 1, then a spoilt one of 3", request_for(3, 0, 1),
         joined({reply_for(1, {5}), bad_crc}),
         {refusal_kind::crc_mismatch, bad_crc[5] | bad_crc[6] << 8,
          (bad_crc[5] | (bad_crc[6] ^ 0xFF) << 8)}},
        // A stray byte is no frame: the function after it still counts.
        {"stray, then another function", request_for(5, 0, 1),
         joined({{0x00}, reply_for(5, {1}, 4)}), {refusal_kind::wrong_function, 4, 0}},
    };
    for (const auto& t : cases) {
        // The same bytes must be refused for the same reason however they are divided. Byte by
        // byte the collector has to decide before it has seen the end of the foreign frame, which
        // is the harder way.
        for (const bool byte_by_byte : {false, true}) {
            SCOPED_TRACE(std::string(t.name) + (byte_by_byte ? ", byte by byte" : ""));
            reply_collector c;
            begin_collecting(c, t.request.data(), 8);
            if (byte_by_byte)
                for (std::size_t i = 0; i < t.delivery.size(); ++i)
                    take_bytes(c, t.delivery.data() + i, 1, static_cast<std::int64_t>(i));
            else
                take_bytes(c, t.delivery.data(), static_cast<int>(t.delivery.size()), 1);
            exchange_result result{};
            finish_collecting(c, result);
            EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
            EXPECT_EQ(c.last_refusal.kind, t.expected.kind);
            EXPECT_EQ(c.last_refusal.first, t.expected.first);
            EXPECT_EQ(c.last_refusal.second, t.expected.second);
            // Tells a frame that may have begun on its own from one that begins within another
            // slave's frame. It holds just for the reply with 03 03 in its data.
            EXPECT_EQ(frame_start_inside_other_frame(c), t.pending_inside);
        }
    }
}

TEST(Collection, RepliesThatAreNotRegisterReads)
{
    // Read Device Identification names no length: it follows from the
    // objects. Report Server ID carries a byte count. Both may come behind
    // the echo of their shorter requests.
    const bytes identify = with_crc({0x05, 0x2B, 0x0E, 0x01, 0x00});
    // Eight bytes up to the object count, then 00 02 'A' 'B', then 01 01 'C', then the CRC: 8 + 4
    // + 3 + 2 = 17 bytes. The end is known once the header of the last object is in.
    const bytes objects = with_crc(
        {0x05, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02, 0x00, 0x02, 'A', 'B', 0x01, 0x01, 'C'});
    bytes overrun = objects;
    // By this length the frame would run to 25 bytes where 17 come, so the collector goes on
    // waiting and there is no reply to finish with.
    overrun[13] = 9; // the last object says 9 bytes; 1 comes
    // Four bytes in all, shorter than the shortest reply. An echo has to be recognised by the
    // length of the request given, not by a fixed eight bytes.
    const bytes server_id = with_crc({0x05, 0x11});
    const bytes server_reply = with_crc({0x05, 0x11, 0x03, 0x0A, 0xFF, 0x41});
    // The longest reply there is: a byte count of 251 fills 256 bytes.
    bytes longest_server_reply = {0x05, 0x11, 251};
    // Address, function and count, 251 bytes and the CRC make 3 + 251 + 2 = 256, which fills the
    // buffer to its last byte.
    for (int i = 0; i < 251; ++i)
        longest_server_reply.push_back(static_cast<std::uint8_t>(i));
    longest_server_reply = with_crc(longest_server_reply);
    const struct {
        const char* name;
        bytes request;
        std::vector<bytes> deliveries;
        reply_state state;
        exchange_outcome outcome;
        // 0 marks a case that ends without a reply, for which the place and length of one are not
        // checked.
        int reply_length;
    } cases[] = {
        {"objects_at_once",
         identify,
         {objects},
         reply_state::complete,
         exchange_outcome::answered,
         17},
        {"objects_in_pieces",
         identify,
         {cut(objects, 0, 6), cut(objects, 6, 11), cut(objects, 11, 17)},
         reply_state::complete,
         exchange_outcome::answered,
         17},
        {"behind_the_echo",
         identify,
         {identify, objects},
         reply_state::complete,
         exchange_outcome::answered,
         17},
        {"echo_in_pieces",
         identify,
         {cut(identify, 0, 2), cut(identify, 2, 7), objects},
         reply_state::complete,
         exchange_outcome::answered,
         17},
        {"exception",
         identify,
         {with_crc({0x05, 0xAB, 0x01})},
         reply_state::complete,
         exchange_outcome::exception_reply,
         5},
        {"object_running_past_what_came",
         identify,
         {overrun},
         reply_state::waiting,
         exchange_outcome::invalid_reply,
         0},
        {"server_id", server_id, {server_reply}, reply_state::complete, exchange_outcome::answered, 8},
        {"server_id_behind_its_echo",
         server_id,
         {server_id, server_reply},
         reply_state::complete,
         exchange_outcome::answered,
         8},
        {"server_id_of_251_bytes",
         server_id,
         {longest_server_reply},
         reply_state::complete,
         exchange_outcome::answered,
         256},
        {"server_id_of_251_bytes_in_pieces_behind_its_echo",
         server_id,
         {server_id, cut(longest_server_reply, 0, 100), cut(longest_server_reply, 100, 256)},
         reply_state::complete,
         exchange_outcome::answered,
         256},
        {"server_id_exception",
         server_id,
         {with_crc({0x05, 0x91, 0x01})},
         reply_state::complete,
         exchange_outcome::exception_reply,
         5},
        {"register_reply_to_a_server_id_request",
         server_id,
         {reply_for(5, {1})},
         reply_state::waiting,
         exchange_outcome::invalid_reply,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply_collector collector;
        // The real size is passed, as these requests have 7 and 4 bytes.
        begin_collecting(collector, c.request.data(), static_cast<int>(c.request.size()));
        std::int64_t now = 0;
        // As the link reads: never more than the collector wants at a time.
        for (const bytes& delivery : c.deliveries)
            for (std::size_t used = 0; used < delivery.size() && bytes_wanted(collector) > 0;) {
                // A delivery is handed over in as many parts as the collector asks for. When it
                // wants no more, the rest of the delivery is left alone.
                const int count = std::min(static_cast<int>(delivery.size() - used),
                                           bytes_wanted(collector));
                take_bytes(collector, delivery.data() + used, count, ++now);
                used += static_cast<std::size_t>(count);
            }
        EXPECT_EQ(collector.state, c.state);
        exchange_result result{};
        finish_collecting(collector, result);
        EXPECT_EQ(result.outcome, c.outcome);
        // These replies are accepted without being decoded into registers or bits, so the count
        // must be 0 even when they are answered.
        EXPECT_EQ(result.value_count, 0);
        if (c.reply_length > 0) {
            EXPECT_EQ(collector.reply_length, c.reply_length);
            // reply_start points past an echo in the held bytes, so the byte there is the address
            // of the reply itself.
            EXPECT_EQ(collector.held[collector.reply_start], 0x05);
        }
    }
}

namespace {

// The bits of a read of bits, in order, from what finish_collecting decoded.
std::vector<int> bits_of(const exchange_result& result)
{
    std::vector<int> bits;
    // For a read of bits value_count counts bits, not bytes, so the padding in the last byte is
    // left out.
    for (int i = 0; i < result.value_count; ++i)
        bits.push_back(result_bit(result, i) ? 1 : 0);
    return bits;
}

} // namespace

TEST(Collection, ReadsOfBitsAreFramedByTheirByteCountAndDecodedLowestBitFirst)
{
    // Read Coils (1) and Read Discrete Inputs (2): a byte count, one byte
    // for each started 8 bits, the first bit in the lowest bit of the first
    // byte, the unused high bits of the last byte zero.
    const bytes coils = request_for(9, 20, 10, 0x01);
    // From the lowest bit up, 0b10110001 gives 1 0 0 0 1 1 0 1 and the second byte adds 0 1, the
    // ten coils asked. The other six bits are padding.
    const bytes coil_reply = with_crc({0x09, 0x01, 0x02, 0b10110001, 0b00000010});
    const bytes inputs = request_for(9, 0, 2000, 0x02);
    bytes all_inputs = {0x09, 0x02, 250};
    // Bytes of FF and 00 in turn make the bits change at every byte boundary, so a shift by one
    // bit or one byte is seen in the first 17 bits.
    for (int i = 0; i < 250; ++i)
        all_inputs.push_back(i % 2 == 0 ? 0xFF : 0x00);
    all_inputs = with_crc(all_inputs);
    ASSERT_EQ(all_inputs.size(), 255u); // the longest reply of a read
    const struct {
        const char* name;
        bytes request;
        std::vector<bytes> deliveries;
        exchange_outcome outcome;
        // The beginning of the decoded bits; a long reply is checked by this prefix and by its
        // count.
        std::vector<int> first_bits;
        int bit_count;
        // Whether the byte count is the one the request calls for. It is judged apart from the
        // outcome: one byte for ten coils is answered with 8 bits and does not fit.
        bool fits;
    } cases[] = {
        {"ten_coils", coils, {coil_reply}, exchange_outcome::answered,
         {1, 0, 0, 0, 1, 1, 0, 1, 0, 1}, 10, true},
        {"behind_the_echo_in_pieces", coils,
         {cut(coils, 0, 3), cut(coils, 3, 8), cut(coil_reply, 0, 4), cut(coil_reply, 4, 7)},
         exchange_outcome::answered, {1, 0, 0, 0, 1, 1, 0, 1, 0, 1}, 10, true},
        {"one_byte_short", coils, {with_crc({0x09, 0x01, 0x01, 0xFF})},
         exchange_outcome::answered, {1, 1, 1, 1, 1, 1, 1, 1}, 8, false},
        {"one_byte_more", coils, {with_crc({0x09, 0x01, 0x03, 0x01, 0x00, 0x00})},
         exchange_outcome::answered, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, false},
        {"exception", coils, {with_crc({0x09, 0x81, 0x02})}, exchange_outcome::exception_reply,
         {}, 0, false},
        {"two_thousand_inputs", inputs, {all_inputs}, exchange_outcome::answered,
         {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2000, true},
        {"a_register_reply_is_not_theirs", coils, {reply_for(9, {1})},
         exchange_outcome::invalid_reply, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply_collector collector;
        begin_collecting(collector, c.request.data(), static_cast<int>(c.request.size()));
        std::int64_t now = 0;
        for (const bytes& delivery : c.deliveries)
            take_bytes(collector, delivery.data(), static_cast<int>(delivery.size()), now += 100);
        exchange_result result;
        std::memset(&result, 0xA5, sizeof result);
        finish_collecting(collector, result);
        EXPECT_EQ(result.outcome, c.outcome);
        // Asked for every case, as a refused reply or an exception must not pass as a fit either.
        EXPECT_EQ(reply_fits_request(collector), c.fits);
        // The other outcomes decode nothing, so there are no bits to compare.
        if (c.outcome != exchange_outcome::answered)
            continue;
        // The count is the smaller of the bits asked and the bits carried: 3 bytes for ten coils
        // still give 10. It also makes sure that the prefix taken below lies within the bits.
        ASSERT_EQ(result.value_count, c.bit_count);
        const std::vector<int> bits = bits_of(result);
        EXPECT_EQ(std::vector<int>(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(
                                                                    c.first_bits.size())),
                  c.first_bits);
        // The bytes alternate FF and 00: bit 1999 is in byte 249, which is 00.
        if (c.bit_count == 2000) {
            // 1999 = 249 * 8 + 7, the highest bit of the last byte.
            EXPECT_EQ(bits[1999], 0);
        }
    }
}

// Two registers call for a byte count of 4, and nothing else fits: not 2, not 6, not the odd 3,
// and not an exception.
TEST(Collection, ARegisterReplyFitsItsRequestOnlyWithTheByteCountAsked)
{
    const bytes request = request_for(3, 100, 2);
    const struct {
        const char* name;
        bytes reply;
        bool fits;
    } cases[] = {
        {"two_registers", reply_for(3, {7, 8}), true},
        {"one_register", reply_for(3, {7}), false},
        {"three_registers", reply_for(3, {7, 8, 9}), false},
        {"odd_byte_count", with_crc({0x03, 0x03, 0x03, 0x00, 0x07, 0x00}), false},
        {"exception", with_crc({0x03, 0x83, 0x02}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply_collector collector;
        begin_collecting(collector, request.data(), static_cast<int>(request.size()));
        take_bytes(collector, c.reply.data(), static_cast<int>(c.reply.size()), 100);
        // The question can be put as soon as the bytes are taken, without finish_collecting before
        // it.
        EXPECT_EQ(reply_fits_request(collector), c.fits);
    }
}

namespace {

// A delivery of bytes at a time; the parts expected, each with the time
// its first byte came.
struct timed_bytes {
    // In deliveries this is the time of the read; in the parts expected it is the time of the read
    // that brought the part's first byte.
    std::int64_t at_us;
    bytes data;
};

struct parts_case {
    const char* name;
    bytes request;
    std::vector<timed_bytes> deliveries;
    // The parts in the order received. Together they must hold every byte of the deliveries.
    std::vector<timed_bytes> parts;
};

// Names the case in a failure message, as a printer for this type has to be given for itself.
void PrintTo(const parts_case& c, std::ostream* os)
{
    *os << c.name;
}

// The tests of parts that take cases. Each case builds its own collector, so nothing is carried
// from one to the next.
class ReceivedParts : public testing::TestWithParam<parts_case> {};

// These frames are all of address 2 and function 3, so the cases differ in how the bytes arrive
// and not in what was asked.
const bytes request_2 = request_for(2, 0, 1);
const bytes reply_2 = reply_for(2, {5});
// The same bytes as reply_2 with zeros for the CRC. Address, function and length are right, so the
// CRC is the one ground for refusing it.
const bytes bad_crc_reply_2 = {0x02, 0x03, 0x02, 0x00, 0x05, 0x00, 0x00};
const bytes exception_2 = with_crc({0x02, 0x83, 0x02});

} // namespace

// Feeds the deliveries, asks for the parts and rebuilds each from the record of received bytes.
// That record keeps strays and the echo, which the collector lets go from the bytes it searches
// for a reply.
TEST_P(ReceivedParts, EachFrameApartWithItsTime)
{
    const parts_case& c = GetParam();
    reply_collector collector;
    begin_collecting(collector, c.request.data(), static_cast<int>(c.request.size()));
    bytes delivered;
    for (const timed_bytes& d : c.deliveries) {
        take_bytes(collector, d.data.data(), static_cast<int>(d.data.size()), d.at_us);
        delivered.insert(delivered.end(), d.data.begin(), d.data.end());
    }
    // received_parts gets no size for the array, so it must have room for max_received_parts
    // entries.
    received_part parts[max_received_parts];
    // The parts are taken without finish_collecting, so they also describe a wait that has not
    // ended in a reply.
    const int count = received_parts(collector, parts);
    std::vector<timed_bytes> seen;
    bytes all;
    for (int i = 0; i < count; ++i) {
        const received_part& p = parts[i];
        // A part is a place and a length within received_bytes, not a copy, so it has to be read
        // while the collector is there.
        const bytes data(collector.received_bytes + p.from,
                         collector.received_bytes + p.from + p.length);
        // received_us has one entry for each byte received. A part that came in several reads gets
        // the time of its first byte.
        seen.push_back({collector.received_us[p.from], data});
        all.insert(all.end(), data.begin(), data.end());
    }
    // The loop below indexes both lists by the same number, so it may not run when they differ in
    // length.
    ASSERT_EQ(seen.size(), c.parts.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].data, c.parts[i].data) << "part " << i;
        EXPECT_EQ(seen[i].at_us, c.parts[i].at_us) << "part " << i;
    }
    // Nothing received is left out, nothing shown twice.
    EXPECT_EQ(all, delivered);
}

// A reply is dated by its first byte: FF 02 03 at 10 and the rest at 20 give the stray at 10 and
// the reply also at 10. Bytes that belong to no reply are not divided by read, so the junk of two
// reads is one part with the time of the first. A reply that begins with the request stays whole,
// while the lookalike whose eighth byte came is shown as the echo.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, ReceivedParts,
    testing::Values(
        parts_case{"nothing", request_2, {}, {}},
        parts_case{"the_reply_alone", request_2, {{10, reply_2}}, {{10, reply_2}}},
        parts_case{"the_reply_in_pieces",
                   request_2,
                   {{10, cut(reply_2, 0, 2)}, {20, cut(reply_2, 2, 7)}},
                   {{10, reply_2}}},
        parts_case{"echo_and_reply_in_one_read",
                   request_2,
                   {{10, joined({request_2, reply_2})}},
                   {{10, request_2}, {10, reply_2}}},
        parts_case{"echo_strays_and_an_exception_apart",
                   request_2,
                   {{10, request_2}, {20, {0x00, 0xFF}}, {30, exception_2}},
                   {{10, request_2}, {20, {0x00, 0xFF}}, {30, exception_2}}},
        parts_case{"strays_then_the_reply_that_began_in_their_read",
                   request_2,
                   {{10, {0xFF, 0x02, 0x03}}, {20, cut(reply_2, 2, 7)}},
                   {{10, {0xFF}}, {10, reply_2}}},
        parts_case{"the_echo_of_a_silent_address",
                   request_2,
                   {{10, request_2}},
                   {{10, request_2}}},
        parts_case{"the_echo_and_a_reply_refused_for_its_crc",
                   request_2,
                   {{10, request_2}, {20, bad_crc_reply_2}},
                   {{10, request_2}, {20, bad_crc_reply_2}}},
        parts_case{"junk_without_a_reply_is_one_part",
                   request_2,
                   {{10, {0x55, 0x55}}, {20, {0x02, 0x07}}},
                   {{10, {0x55, 0x55, 0x02, 0x07}}}},
        parts_case{"a_reply_that_begins_with_the_request_is_no_echo",
                   request_1_1024,
                   {{10, reply_1_1024}},
                   {{10, reply_1_1024}}},
        parts_case{"a_lookalike_that_turned_out_the_echo",
                   request_4_688,
                   {{10, cut(request_4_688, 0, 7)}, {20, cut(request_4_688, 7, 8)}},
                   {{10, request_4_688}}},
        parts_case{"a_reply_held_back_behind_another_frame",
                   request_for(1, 0, 1),
                   {{10, {0x07, 0x01, 0x03, 0x2A}}, {20, reply_for(1, {42})}},
                   {{10, {0x07, 0x01, 0x03, 0x2A}}, {20, reply_for(1, {42})}}}),
    [](const testing::TestParamInfo<parts_case>& info) { return info.param.name; });

TEST(ReceivedParts, MoreThanABufferIsAllKept)
{
    // An echo, a stray and a 255-byte reply: more than the collector holds
    // at once, all of it in the parts.
    const bytes request = request_for(9, 0, 125);
    // 125 equal registers: the test is about where the parts lie, and the bytes are compared as a
    // whole at the end.
    std::vector<unsigned> values(125, 0x1234);
    const bytes reply = reply_for(9, values);
    const bytes all = joined({request, {0x00}, reply});
    reply_collector c;
    begin_collecting(c, request.data(), 8);
    std::size_t at = 0;
    while (at < all.size() && c.state == reply_state::waiting) {
        // No read is longer than 40 bytes, so the echo, the stray and the first 31 bytes of the
        // reply share the first one.
        const int count = std::min<int>(std::min<int>(bytes_wanted(c), 40),
                                        static_cast<int>(all.size() - at));
        take_bytes(c, all.data() + at, count, static_cast<std::int64_t>(at));
        at += static_cast<std::size_t>(count);
    }
    // The reply must have been taken, or it could not be told apart as a part of its own.
    ASSERT_EQ(c.state, reply_state::complete);
    received_part parts[max_received_parts];
    // Echo, stray and reply lie at 0, 8 and 9 and leave no gap; the last ends at 9 + 255 = 264.
    ASSERT_EQ(received_parts(c, parts), 3);
    EXPECT_EQ(parts[0].from, 0);
    EXPECT_EQ(parts[0].length, 8);
    EXPECT_EQ(parts[1].from, 8);
    EXPECT_EQ(parts[1].length, 1);
    EXPECT_EQ(parts[2].from, 9);
    EXPECT_EQ(parts[2].length, 255);
    EXPECT_EQ(bytes(c.received_bytes + 9, c.received_bytes + 264), reply);
    // The reply's first byte came in the read that began at byte 0 (bytes
    // 0 to 39).
    EXPECT_EQ(c.received_us[9], 0);
}

TEST(ReceivedParts, AFloodIsKeptUpToWhatTheWaitTakes)
{
    // Bytes that never begin a reply end the wait at a buffer's worth, all
    // of it in one part.
    reply_collector c;
    begin_collecting(c, request_for(5, 0, 1).data(), 8);
    const bytes noise(256, 0x55);
    // Four reads of 64 bytes reach 256 with the last one, and the read number is the time.
    for (int i = 0; i < 4; ++i)
        take_bytes(c, noise.data() + 64 * i, 64, i);
    received_part parts[max_received_parts];
    ASSERT_EQ(received_parts(c, parts), 1);
    EXPECT_EQ(parts[0].from, 0);
    EXPECT_EQ(parts[0].length, 256);
    // The last byte came with the fourth read, so it has the time 3 although its part began at
    // time 0.
    EXPECT_EQ(c.received_us[255], 3);
}

// Modbus ASCII hands the collector whole frames (take_frame), each in RTU
// form: a reply is a whole frame or nothing, and it is taken at once.
namespace {

// One course of whole frames. The states stand beside the frames one for one, so the case tells
// what each frame leads to and not just how it ends.
struct framed_case {
    const char* name;
    bytes request;
    std::vector<bytes> frames;
    std::vector<reply_state> states; // after each frame
    exchange_outcome outcome;
    std::vector<std::uint16_t> values;
    int exception_code = 0;
    bool echo_skipped = false;
};

// Without this a failed case would be printed as raw bytes.
void PrintTo(const framed_case& c, std::ostream* os)
{
    *os << c.name;
}

// The cases for take_frame, kept apart from Collection because whole frames leave nothing to hold
// back.
class FramedCollection : public testing::TestWithParam<framed_case> {};

// Frames of slave 2, seven bytes each, `count` of them.
std::vector<bytes> frames_of_slave_2(int count)
{
    // The parentheses choose the constructor that makes `count` equal copies. 35 of these frames
    // are 245 bytes, which leaves 11 to the buffer's worth.
    return std::vector<bytes>(static_cast<std::size_t>(count), reply_for(2, {0x0202}));
}

// Builds the states for a long run: `waiting` times waiting, then those listed.
std::vector<reply_state> waiting_then(int waiting, std::initializer_list<reply_state> last)
{
    std::vector<reply_state> states(static_cast<std::size_t>(waiting), reply_state::waiting);
    states.insert(states.end(), last);
    return states;
}

// Takes the list by value and gives it back longer, so calls can be nested to add several frames
// within one expression.
template <typename T> std::vector<T> and_then(std::vector<T> first, const T& last)
{
    first.push_back(last);
    return first;
}

} // namespace

// Gives each frame to take_frame, checks the state after it, then finishes once. Unlike
// take_bytes, the collector is told where a frame ends, so no state in these cases is held_back.
TEST_P(FramedCollection, EachFrameIsAReplyOrLetGo)
{
    const framed_case& c = GetParam();
    // The states are read with the index of the frames, so a case with lists of different length
    // must stop here.
    ASSERT_EQ(c.frames.size(), c.states.size());
    reply_collector collector;
    begin_collecting(collector, c.request.data(), static_cast<int>(c.request.size()));
    // Every frame is taken in until the wait is over: the one that ends it
    // with a buffer's worth still counts, none after it does.
    int total = 0;
    bool over = false;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        SCOPED_TRACE(i);
        const bytes& frame = c.frames[i];
        EXPECT_EQ(take_frame(collector, frame.data(), static_cast<int>(frame.size()),
                             1000 + static_cast<std::int64_t>(i)),
                  c.states[i]);
        // The state returned and the state kept must agree, as a caller may look at either.
        EXPECT_EQ(collector.state, c.states[i]);
        if (!over)
            total += static_cast<int>(frame.size());
        // Set after the frame was counted, so the frame that fills the buffer's worth is in the
        // total and the ones behind it are not.
        over = over || c.states[i] == reply_state::overflowing;
    }
    exchange_result result;
    // The pattern would show in any of the fields checked below that finish_collecting left unset.
    std::memset(&result, 0xA5, sizeof result);
    finish_collecting(collector, result);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.bytes_received, total);
    ASSERT_EQ(result.value_count, static_cast<int>(c.values.size()));
    for (std::size_t i = 0; i < c.values.size(); ++i)
        EXPECT_EQ(result.values[i], c.values[i]) << i;
    EXPECT_EQ(result.exception_code, c.exception_code);
    EXPECT_EQ(collector.echo_skipped, c.echo_skipped);
    // Checks which bytes were taken and not just their values, so that an echo or a foreign frame
    // before the reply cannot have shifted its start.
    if (collector.state == reply_state::complete) {
        // The reply taken is the last frame, whole.
        const bytes& last = c.frames.back();
        ASSERT_EQ(collector.reply_length, static_cast<int>(last.size()));
        EXPECT_EQ(bytes(collector.held + collector.reply_start,
                        collector.held + collector.reply_start + collector.reply_length),
                  last);
    }
}

// The last cases turn on the 256 bytes. 35 frames of 7 bytes are 245; one of 10 makes 255 and the
// reply is still taken, one of 11 makes 256 and the reply behind it comes too late. With 40
// frames, 36 make 252 and the 37th passes the limit, so the last four and the reply find the wait
// over. An echo counts as one just at the very start: after another frame the request is let go
// without setting echo_skipped.
INSTANTIATE_TEST_SUITE_P(
    Frames, FramedCollection,
    testing::Values(
        framed_case{"the_reply_alone",
                    request_for(7, 0, 1),
                    {reply_for(7, {1234})},
                    {reply_state::complete},
                    exchange_outcome::answered,
                    {1234}},
        framed_case{"the_echo_is_skipped_and_the_reply_after_it_taken",
                    request_for(1, 0, 1),
                    {request_for(1, 0, 1), reply_for(1, {42})},
                    {reply_state::waiting, reply_state::complete},
                    exchange_outcome::answered,
                    {42},
                    0,
                    true},
        framed_case{"the_echo_alone_is_no_reply",
                    request_for(1, 0, 1),
                    {request_for(1, 0, 1)},
                    {reply_state::waiting},
                    exchange_outcome::invalid_reply,
                    {},
                    0,
                    true},
        framed_case{"a_frame_from_another_address_then_the_reply",
                    request_for(4, 0, 1),
                    {reply_for(3, {33}), reply_for(4, {44})},
                    {reply_state::waiting, reply_state::complete},
                    exchange_outcome::answered,
                    {44}},
        framed_case{"another_function_from_the_address_then_the_reply",
                    request_for(4, 0, 1),
                    {reply_for(4, {1}, 4), reply_for(4, {44})},
                    {reply_state::waiting, reply_state::complete},
                    exchange_outcome::answered,
                    {44}},
        // In RTU these are held back, as the echo may still be coming;
        // a frame ends where its framing says, so here they are whole.
        framed_case{"a_reply_that_is_the_requests_first_seven_bytes",
                    request_4_688,
                    {reply_4_688},
                    {reply_state::complete},
                    exchange_outcome::answered,
                    {0xB000}},
        framed_case{"a_reply_that_begins_with_the_whole_request",
                    request_1_1024,
                    {reply_1_1024},
                    {reply_state::complete},
                    exchange_outcome::answered,
                    {0x0000, static_cast<std::uint16_t>(0x0200u | request_1_1024[6])}},
        framed_case{"the_echo_then_a_lookalike_reply",
                    request_4_688,
                    {request_4_688, reply_4_688},
                    {reply_state::waiting, reply_state::complete},
                    exchange_outcome::answered,
                    {0xB000},
                    0,
                    true},
        framed_case{"an_exception_reply",
                    request_for(1, 0, 1),
                    {with_crc({0x01, 0x83, 0x02})},
                    {reply_state::complete},
                    exchange_outcome::exception_reply,
                    {},
                    2},
        framed_case{"the_echo_then_an_exception_reply_to_input_registers",
                    request_for(9, 0, 1, 4),
                    {request_for(9, 0, 1, 4), with_crc({0x09, 0x84, 0x03})},
                    {reply_state::waiting, reply_state::complete},
                    exchange_outcome::exception_reply,
                    {},
                    3,
                    true},
        // The request after another frame is no echo; it is no reply either.
        framed_case{"the_request_after_another_frame",
                    request_for(1, 0, 1),
                    {reply_for(2, {5}), request_for(1, 0, 1), reply_for(1, {6})},
                    {reply_state::waiting, reply_state::waiting, reply_state::complete},
                    exchange_outcome::answered,
                    {6}},
        framed_case{"a_reply_with_a_byte_behind_it_in_one_frame",
                    request_for(1, 0, 1),
                    {with_crc({0x01, 0x03, 0x02, 0x00, 0x2A, 0x00})},
                    {reply_state::waiting},
                    exchange_outcome::invalid_reply,
                    {}},
        framed_case{"a_reply_cut_short_in_one_frame",
                    request_for(1, 0, 2),
                    {with_crc({0x01, 0x03, 0x04, 0x00, 0x2A}), reply_for(1, {7, 8})},
                    {reply_state::waiting, reply_state::complete},
                    exchange_outcome::answered,
                    {7, 8}},
        framed_case{"255_bytes_of_other_frames_then_the_reply",
                    request_for(1, 0, 1),
                    and_then(and_then(frames_of_slave_2(35), with_crc({0x02, 0x03, 0x02, 0x00, 0x00,
                                                                       0x00, 0x00, 0x00})),
                             reply_for(1, {9})),
                    waiting_then(36, {reply_state::complete}),
                    exchange_outcome::answered,
                    {9}},
        framed_case{"256_bytes_of_other_frames_end_the_wait",
                    request_for(1, 0, 1),
                    and_then(and_then(frames_of_slave_2(35), with_crc({0x02, 0x03, 0x02, 0x00, 0x00,
                                                                       0x00, 0x00, 0x00, 0x00})),
                             reply_for(1, {9})),
                    waiting_then(35, {reply_state::overflowing, reply_state::overflowing}),
                    exchange_outcome::invalid_reply,
                    {}},
        framed_case{"other_frames_past_256_bytes_end_the_wait",
                    request_for(1, 0, 1),
                    and_then(frames_of_slave_2(40), reply_for(1, {9})),
                    waiting_then(36, {reply_state::overflowing, reply_state::overflowing,
                                      reply_state::overflowing, reply_state::overflowing,
                                      reply_state::overflowing}),
                    exchange_outcome::invalid_reply,
                    {}}),
    [](const testing::TestParamInfo<framed_case>& info) { return info.param.name; });

TEST(FramedCollection, NoReplyIsTakenFromInsideAnotherFrame)
{
    // Slave 9's frame: four bytes that leave the CRC register where it
    // starts (0xFFFF), then what is, byte for byte, slave 1's reply with
    // its CRC. The frame's own CRC is that CRC, so the frame ends as the
    // reply would; but the reply begins inside it, and is none.
    const bytes reply = reply_for(1, {1234});
    bytes head;
    // After 09 03 the CRC register has a fixed value, and two more bytes can bring it to any
    // 16-bit value, so one of the 65536 tails must fit. The search ends at the first.
    for (unsigned tail = 0; tail < 0x10000 && head.empty(); ++tail) {
        const bytes candidate = {0x09, 0x03, static_cast<std::uint8_t>(tail >> 8),
                                 static_cast<std::uint8_t>(tail)};
        // With the register back at its starting value, the bytes that follow are summed as if
        // they stood at the start of a frame.
        if (bitwise_crc16(candidate) == 0xFFFF)
            head = candidate;
    }
    ASSERT_FALSE(head.empty());
    // The reply goes in without its CRC, and the CRC added for the whole frame takes its place.
    const bytes frame = with_crc(joined({head, cut(reply, 0, reply.size() - 2)}));
    // Makes sure of the trap: the last seven of the frame's eleven bytes are the reply with a good
    // CRC. Without this the refusal below could have a plainer cause.
    ASSERT_EQ(cut(frame, head.size(), frame.size()), reply);

    reply_collector c;
    begin_collecting(c, request_for(1, 0, 1).data(), 8);
    // take_frame must judge the frame by its first byte, address 9. A search for a reply at any
    // place in it would find one here.
    EXPECT_EQ(take_frame(c, frame.data(), static_cast<int>(frame.size()), 1000),
              reply_state::waiting);
    exchange_result result{};
    finish_collecting(c, result);
    // No reply came from within the frame, so at this point there is nothing but a refused frame.
    EXPECT_EQ(result.outcome, exchange_outcome::invalid_reply);
    // The reply itself, in a frame of its own, is taken.
    EXPECT_EQ(take_frame(c, reply.data(), static_cast<int>(reply.size()), 2000),
              reply_state::complete);
    // The same collector went on after the first finish_collecting, which read the result without
    // closing the collection. The second call replaces the earlier outcome in the same result.
    finish_collecting(c, result);
    EXPECT_EQ(result.outcome, exchange_outcome::answered);
    EXPECT_EQ(result.values[0], 1234);
}
