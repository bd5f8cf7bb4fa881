// Which replies a slave may still owe, and what a frame that came is: a
// late reply is never taken for another request's, whatever the two ask.

#include "map/late_replies.h"

#include "modbus/rtu_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

read_request holding(int first, int count)
{
    return read_request{read_holding_registers, first, count};
}

read_request coils(int first, int count)
{
    return read_request{read_coils, first, count};
}

frame_seen data(int bytes, std::int64_t at_us = 0)
{
    return frame_seen{frame_kind::data, bytes, at_us, 0};
}

frame_seen exception(std::int64_t at_us = 0)
{
    return frame_seen{frame_kind::exception, -1, at_us, 0};
}

// The start of a frame of another function, by the end of the wait.
frame_seen other_function(std::uint8_t function, std::int64_t at_us)
{
    return frame_seen{frame_kind::other_function, 0, at_us, function};
}

constexpr frame_seen nothing{frame_kind::none, 0, 0, 0};

TEST(LateReplies, AReadMayGoOutOnlyWhenItsReplyDiffersInLengthFromEveryReadOwed)
{
    owed_replies owed{};
    EXPECT_TRUE(may_ask(owed, holding(0, 10)));
    note_no_reply(owed, holding(0, 10), 1000);
    // 10 registers elsewhere would be answered alike: not while 0-9 is owed.
    EXPECT_FALSE(may_ask(owed, holding(200, 10)));
    // The very same read is answered by the same registers.
    EXPECT_TRUE(may_ask(owed, holding(0, 10)));
    EXPECT_TRUE(may_ask(owed, holding(200, 9)));
    EXPECT_TRUE(may_ask(owed, holding(200, 11)));
    // Another function has replies of its own.
    EXPECT_TRUE(may_ask(owed, read_request{read_input_registers, 200, 10}));
    // Bits: one data byte for 1 to 8 of them.
    note_no_reply(owed, coils(0, 5), 1000);
    EXPECT_FALSE(may_ask(owed, coils(100, 1)));
    EXPECT_FALSE(may_ask(owed, coils(100, 8)));
    EXPECT_TRUE(may_ask(owed, coils(100, 9)));
}

TEST(LateReplies, WhatAFrameInTheWaitOfARequestIs)
{
    owed_replies owed{};
    note_no_reply(owed, holding(0, 10), 1000);
    note_no_reply(owed, holding(50, 3), 2000);
    const read_request asked = holding(100, 5);
    const struct {
        const char* what;
        frame_seen frame;
        bool expects_data;
        frame_judgement judgement;
        std::int64_t late_us;
    } cases[] = {
        {"its own length", data(10, 9000), false, frame_judgement::own, 0},
        {"the length of a read owed", data(20, 151000), false, frame_judgement::late, 150000},
        {"the later read owed", data(6, 9000), false, frame_judgement::late, 7000},
        {"a length nothing asked", data(12, 9000), false, frame_judgement::none, 0},
        {"an exception, other reads owed", exception(9000), false, frame_judgement::doubtful, 0},
        // Addresses found present are not refused: the oldest read owed
        // of the function has been answered late.
        {"an exception to present addresses", exception(9000), true, frame_judgement::late, 8000},
        {"nothing", nothing, false, frame_judgement::none, 0},
        {"another function's, none owed", other_function(read_input_registers, 9000), false,
         frame_judgement::none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const judged_frame judged = judge_frame(owed, asked, c.expects_data, c.frame);
        EXPECT_EQ(judged.judgement, c.judgement);
        EXPECT_EQ(judged.late_us, c.late_us);
    }
}

// The collector takes the request's function only: a frame of another
// function from the slave answers a read of that function owed.
TEST(LateReplies, AFrameOfAnotherFunctionIsTheLateReplyToAReadOfItOwed)
{
    owed_replies owed{};
    note_no_reply(owed, holding(0, 10), 1000);
    note_no_reply(owed, read_request{read_input_registers, 0, 1}, 2000);
    const judged_frame judged =
        judge_frame(owed, holding(0, 1), true, other_function(read_input_registers, 70000));
    EXPECT_EQ(judged.judgement, frame_judgement::late);
    EXPECT_EQ(judged.late_us, 68000);
    EXPECT_TRUE(owes_function(owed, read_input_registers));
    EXPECT_FALSE(owes_function(owed, read_coils));
}

// Bytes that came besides the reply taken: a whole frame from the slave
// of a function owed, either layout, is a late reply; anything else is not.
TEST(LateReplies, ALateReplyAmongTheBytesBesidesTheReplyTaken)
{
    owed_replies owed{};
    note_no_reply(owed, holding(0, 125), 1000);
    note_no_reply(owed, read_request{read_input_registers, 0, 1}, 2000);
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        frame_judgement judgement;
        std::int64_t late_us;
    } cases[] = {
        {"an exception of a function owed", {0x05, 0x83, 0x02, 0x81, 0x30},
         frame_judgement::late, 9000},
        {"after a stray byte", {0x00, 0x05, 0x84, 0x01, 0xC3, 0x01}, frame_judgement::late, 8000},
        {"a read's data", {0x05, 0x04, 0x02, 0x00, 0x00, 0x48, 0xF0}, frame_judgement::late, 8000},
        {"its CRC spoilt", {0x05, 0x83, 0x02, 0x81, 0x31}, frame_judgement::none, 0},
        {"another slave's", {0x06, 0x83, 0x02, 0x71, 0x30}, frame_judgement::none, 0},
        {"a function nothing owed has", {0x05, 0x81, 0x02, 0x80, 0x50}, frame_judgement::none, 0},
        {"cut short", {0x05, 0x83, 0x02, 0x81}, frame_judgement::none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::int64_t> at_us(c.bytes.size(), 10000);
        const judged_frame judged =
            late_frame_among(owed, 5, c.bytes.data(), at_us.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(judged.judgement, c.judgement);
        EXPECT_EQ(judged.late_us, c.late_us);
    }
}

TEST(LateReplies, AnExceptionIsTheRequestsOwnWhenNoOtherReadOfItsFunctionIsOwed)
{
    owed_replies owed{};
    EXPECT_EQ(judge_frame(owed, holding(0, 125), false, exception()).judgement,
              frame_judgement::own);
    // The very same read owed, or reads of another function, change
    // nothing: either reply is this read's.
    note_no_reply(owed, holding(0, 125), 1000);
    note_no_reply(owed, coils(0, 100), 1000);
    EXPECT_EQ(judge_frame(owed, holding(0, 125), false, exception()).judgement,
              frame_judgement::own);
}

TEST(LateReplies, AReplyOfItsOwnSettlesEveryReadOwedBeforeIt)
{
    owed_replies owed{};
    note_no_reply(owed, holding(0, 10), 1000);
    note_no_reply(owed, coils(0, 100), 2000);
    note_own_reply(owed, holding(300, 7), 3000);
    EXPECT_EQ(owed.count, 0);
    EXPECT_TRUE(may_ask(owed, holding(200, 10)));
    // Asked again after it got no reply, a read's reply may have been the
    // first sending's: its own may still come.
    note_no_reply(owed, holding(0, 10), 4000);
    note_no_reply(owed, holding(0, 10), 5000);
    ASSERT_EQ(owed.count, 1);
    EXPECT_EQ(owed.owed[0].sent_us, 4000); // how late a reply may be, at most
    note_own_reply(owed, holding(0, 10), 5000);
    ASSERT_EQ(owed.count, 1);
    EXPECT_FALSE(may_ask(owed, holding(200, 10)));
    forget_owed(owed);
    EXPECT_TRUE(may_ask(owed, holding(200, 10)));
}

TEST(LateReplies, ReadsOwedLeaveRoomForTheReadsThatSettleThem)
{
    owed_replies owed{};
    int count = 1;
    while (may_ask(owed, holding(0, count)) && count <= most_owed_reads)
        note_no_reply(owed, holding(0, count++), 1000);
    EXPECT_EQ(owed.count, most_owed_reads - 4);
    const settling_sources sources{holding(0, 1), true, read_holding_registers, nullptr, 0, 1};
    read_request chosen{};
    bool expects_data = false;
    // 1 register at 0 is owed already: the other register table.
    ASSERT_TRUE(choose_settling_read(owed, sources, chosen, expects_data));
    EXPECT_EQ(chosen.function, read_input_registers);
}

TEST(LateReplies, TheReadThatSettlesWhatIsOwed)
{
    const address_range found[] = {{0, 0}, {10, 14}};
    const read_request found_by = holding(0, 1);
    const struct {
        const char* what;
        std::vector<read_request> owed;
        settling_sources sources;
        bool chosen;
        read_request settling;
        bool expects_data;
    } cases[] = {
        {"the request that found the slave",
         {holding(500, 125)},
         {found_by, true, read_holding_registers, found, 2, 125},
         true,
         found_by,
         true},
        {"registers found present, in a count no read owed has",
         {holding(500, 1), holding(600, 2)},
         {found_by, true, read_holding_registers, found, 2, 125},
         true,
         holding(10, 3),
         true},
        {"within what the device takes",
         {holding(500, 1), holding(600, 2)},
         {found_by, true, read_holding_registers, found, 2, 2},
         true,
         read_request{read_input_registers, 0, 1},
         false},
        // Found by an exception, the request proves nothing while reads of
        // its function are owed.
        {"the other register table",
         {holding(500, 3)},
         {found_by, false, read_holding_registers, nullptr, 0, 125},
         true,
         read_request{read_input_registers, 0, 1},
         false},
        {"for bits, the request that found the slave, of another function",
         {coils(0, 8), coils(100, 3)},
         {read_request{read_input_registers, 7, 2}, false, read_coils, nullptr, 0, 2000},
         true,
         read_request{read_input_registers, 7, 2},
         false},
        // A read not owed first, then one asked again when it got no reply,
        // last of what is owed: either sending's reply settles what was
        // owed before it.
        {"a read not owed before one owed",
         {holding(500, 3), holding(0, 1)},
         {found_by, true, read_holding_registers, nullptr, 0, 125},
         true,
         read_request{read_input_registers, 0, 1},
         false},
        {"another table, none of its reads owed",
         {holding(500, 3), holding(0, 1), read_request{read_input_registers, 0, 1}},
         {found_by, true, read_holding_registers, nullptr, 0, 125},
         true,
         coils(0, 1),
         false},
        {"a settling read that got no reply, asked again",
         {holding(500, 3), holding(0, 1), coils(0, 1), read_request{read_discrete_inputs, 0, 1},
          read_request{read_input_registers, 0, 1}},
         {found_by, true, read_holding_registers, nullptr, 0, 125},
         true,
         read_request{read_input_registers, 0, 1},
         false},
        {"none when each is owed, and not last",
         {holding(0, 1), read_request{read_input_registers, 0, 1}, coils(0, 1),
          read_request{read_discrete_inputs, 0, 1}, holding(7, 2)},
         {found_by, true, read_holding_registers, nullptr, 0, 125},
         false,
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        owed_replies owed{};
        for (const read_request& r : c.owed)
            note_no_reply(owed, r, 1000);
        read_request chosen{};
        bool expects_data = !c.expects_data;
        ASSERT_EQ(choose_settling_read(owed, c.sources, chosen, expects_data), c.chosen);
        if (!c.chosen)
            continue;
        EXPECT_EQ(chosen.function, c.settling.function);
        EXPECT_EQ(chosen.first, c.settling.first);
        EXPECT_EQ(chosen.count, c.settling.count);
        EXPECT_EQ(expects_data, c.expects_data);
        EXPECT_TRUE(settles(owed, chosen, expects_data));
    }
}

} // namespace
