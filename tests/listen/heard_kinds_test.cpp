/*
 * Feeds pairs of Modbus requests and replies to the table of heard kinds and checks what it keeps,
 * what it recognizes again and what it leaves out. Helpers build the frames and join them into a
 * heard_exchange, which the fixture passes to note_exchange while acting as the caller that
 * numbers new entries. Several tests depend on the order of their calls, since the table fills up
 * as they go. A separate test without the table turns single exchanges into results with
 * answer_of_exchange.
 */
#include "listen/heard_kinds.h"

#include "modbus/frame_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// The layout of start and count, high byte first, serves both the register and the coil reads
// here. The casts keep the low 8 bits: a start of 300 goes out as 0x01, 0x2C.
bytes read_request(int address, int function, int start, int count)
{
    return with_crc({static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(function),
                     static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
                     static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

bytes registers_reply(int address, const std::vector<std::uint16_t>& values)
{
    // The byte count is two per register and has to fit in one byte, so 127 values are the most
    // this can describe.
    bytes frame = {static_cast<std::uint8_t>(address), 3,
                   static_cast<std::uint8_t>(2 * values.size())};
    for (std::uint16_t v : values) {
        frame.push_back(static_cast<std::uint8_t>(v >> 8));
        frame.push_back(static_cast<std::uint8_t>(v));
    }
    return with_crc(frame);
}

// What the pairing hands over for a request and its reply (an exception when
// the reply's function has 0x80); valid while both live.
heard_exchange exchange_of(const bytes& request, const bytes& reply)
{
    // An exception reply repeats the function with its high bit set: 0x83 & 0x80 is not zero, 0x03
    // & 0x80 is. Its third byte is the exception code, so such a reply needs at least three bytes.
    const bool exception = (reply[1] & 0x80) != 0;
    return heard_exchange{request[0],
                          request[1],
                          exception,
                          exception ? reply[2] : 0,
                          request.data(),
                          static_cast<int>(request.size()),
                          reply.data(),
                          static_cast<int>(reply.size())};
}

class heard_kinds_test : public ::testing::Test {
protected:
    void SetUp() override { forget_kinds(*kinds_); }

    // Plays the caller of note_exchange: it tags a new entry with 100 plus its index and reads the
    // tag back when the kind is heard again. A repeat that landed on the wrong entry would show up
    // as a wrong last_tag_.
    kind_news hear(const bytes& request, const bytes& reply)
    {
        // Starts outside the valid range, so the checks below fail if a kept exchange does not set
        // it.
        int index = -1;
        const kind_news news = note_exchange(*kinds_, exchange_of(request, reply), index);
        if (news != kind_news::left_out) {
            EXPECT_GE(index, 0);
            EXPECT_LT(index, kinds_->count);
            // A repeat must not write the tag, or the read below would prove nothing about what
            // the entry had kept.
            if (news != kind_news::again)
                kinds_->kinds[index].tag = 100 + index;
            last_tag_ = kinds_->kinds[index].tag;
        }
        return news;
    }

    // As large as a window holds: on the heap here.
    std::unique_ptr<heard_kinds> kinds_ = std::make_unique<heard_kinds>();
    // Tag of the last exchange that was kept; one left out does not change it.
    int last_tag_ = -1;
};

TEST_F(heard_kinds_test, each_kind_once_in_the_order_first_heard)
{
    // A slave polled for registers 0-3 and for register 50 (refused) in
    // turn, then for coils: three kinds, whatever the values read.
    const bytes read_four = read_request(17, 3, 0, 4);
    const bytes read_fifty = read_request(17, 3, 50, 1);
    // Function 3 with the high bit set, then exception code 2.
    const bytes refused = with_crc({17, 0x83, 0x02});
    const bytes read_coils = read_request(17, 1, 16, 4);
    const bytes coils = with_crc({17, 1, 1, 0x05});
    EXPECT_EQ(hear(read_four, registers_reply(17, {1, 2, 3, 4})), kind_news::first_of_slave);
    EXPECT_EQ(hear(read_fifty, refused), kind_news::new_kind);
    EXPECT_EQ(hear(read_four, registers_reply(17, {5, 6, 7, 8})), kind_news::again);
    // The exchange before this one was tagged 101, so 100 shows that the first entry was found
    // again although the register values differ.
    EXPECT_EQ(last_tag_, 100); // the caller's number for the kind heard first
    EXPECT_EQ(hear(read_fifty, refused), kind_news::again);
    EXPECT_EQ(hear(read_coils, coils), kind_news::new_kind);
    // Another slave asked the same: a kind of its own.
    EXPECT_EQ(hear(read_request(18, 3, 0, 4), registers_reply(18, {9, 9, 9, 9})),
              kind_news::first_of_slave);
    // An assertion, because the lines below index entries up to 3.
    ASSERT_EQ(kinds_->count, 4);
    EXPECT_EQ(kinds_->slaves, 2);
    const exchange_kind& registers = kinds_->kinds[0].kind;
    EXPECT_EQ(registers.function, 3);
    EXPECT_EQ(registers.span.start, 0);
    EXPECT_EQ(registers.span.quantity, 4);
    EXPECT_FALSE(registers.exception);
    const exchange_kind& exception = kinds_->kinds[1].kind;
    EXPECT_TRUE(exception.exception);
    EXPECT_EQ(exception.exception_code, 2);
    EXPECT_EQ(exception.span.start, 50);
    EXPECT_EQ(kinds_->kinds[2].kind.span.field, request_field::coils);
    EXPECT_EQ(kinds_->kinds[3].kind.address, 18);
    EXPECT_EQ(kinds_->answers_left_out, 0);
}

TEST(answer_of_exchange_test, registers_bits_and_exceptions_as_a_scan_gives_them)
{
    // One result serves all three calls on purpose: each has to replace what the one before left
    // behind.
    exchange_result result;
    const bytes read_four = read_request(17, 3, 0, 4);
    const bytes four = registers_reply(17, {5, 6, 7, 8});
    answer_of_exchange(exchange_of(read_four, four), result);
    EXPECT_EQ(result.outcome, exchange_outcome::answered);
    ASSERT_EQ(result.value_count, 4);
    EXPECT_EQ(result.values[0], 5);
    EXPECT_EQ(result.values[3], 8);
    // Coils 16 to 19 of 0x05: 16 and 18 on.
    const bytes read_coils = read_request(17, 1, 16, 4);
    // One data byte, lowest bit first: 0x05 is binary 0101, so the first and third coils are on.
    // The byte has room for eight, and the four values expected are the quantity of the request.
    const bytes coils = with_crc({17, 1, 1, 0x05});
    answer_of_exchange(exchange_of(read_coils, coils), result);
    ASSERT_EQ(result.value_count, 4);
    EXPECT_TRUE(result_bit(result, 0));
    EXPECT_FALSE(result_bit(result, 1));
    EXPECT_TRUE(result_bit(result, 2));
    EXPECT_FALSE(result_bit(result, 3));
    const bytes refused = with_crc({17, 0x83, 0x02});
    answer_of_exchange(exchange_of(read_four, refused), result);
    EXPECT_EQ(result.outcome, exchange_outcome::exception_reply);
    EXPECT_EQ(result.exception_code, 2);
    // The coil read before left four values in the same result, so this also checks that an
    // exception clears the count.
    EXPECT_EQ(result.value_count, 0);
}

TEST_F(heard_kinds_test, a_slave_keeps_its_first_eight_kinds)
{
    // Ten start registers make ten kinds: 0 to 7 are kept, 8 and 9 are left out and counted.
    for (int start = 0; start < 10; ++start)
        hear(read_request(5, 3, start, 1), registers_reply(5, {1}));
    EXPECT_EQ(kinds_->count, max_kinds_per_slave);
    EXPECT_EQ(kinds_->answers_left_out, 2);
    // A kind left out stays left out; one kept still takes its answers.
    EXPECT_EQ(hear(read_request(5, 3, 9, 1), registers_reply(5, {1})), kind_news::left_out);
    EXPECT_EQ(hear(read_request(5, 3, 0, 1), registers_reply(5, {2})), kind_news::again);
    // Only the repeat of register 9 raised the count, from 2 to 3; the counter is of answers, not
    // of distinct kinds.
    EXPECT_EQ(kinds_->answers_left_out, 3);
}

TEST_F(heard_kinds_test, every_slave_heard_has_room_for_its_first_kind)
{
    // Slaves 1 to 9 take 8 kinds each: 63 past their first; slave 10 its
    // first and one more, the 64th; then every other slave still has its
    // first kind kept, and no more.
    for (int address = 1; address <= 9; ++address)
        for (int start = 0; start < max_kinds_per_slave; ++start)
            hear(read_request(address, 3, start, 1), registers_reply(address, {1}));
    EXPECT_EQ(hear(read_request(10, 3, 0, 1), registers_reply(10, {1})), kind_news::first_of_slave);
    EXPECT_EQ(hear(read_request(10, 3, 1, 1), registers_reply(10, {1})), kind_news::new_kind);
    // Each slave's first kind is not charged to the shared room: 9 * 8 + 2 = 74 kinds less 10
    // slaves leaves 64.
    EXPECT_EQ(kinds_->count - kinds_->slaves, max_further_kinds);
    EXPECT_EQ(kinds_->answers_left_out, 0);
    // Slave 10 has only two kinds of its possible eight, so it is the shared room that refuses
    // this one.
    EXPECT_EQ(hear(read_request(10, 3, 2, 1), registers_reply(10, {1})), kind_news::left_out);
    for (int address = 11; address <= highest_slave_address; ++address)
        EXPECT_EQ(hear(read_request(address, 3, 0, 1), registers_reply(address, {1})),
                  kind_news::first_of_slave)
            << address;
    // The 237 slaves from 11 to 247 add one kind each: 74 + 237 = 311, which is 247 first kinds
    // and 64 further ones.
    EXPECT_EQ(kinds_->count, max_heard_kinds);
    EXPECT_EQ(kinds_->slaves, highest_slave_address);
    // Slave 247 is known by a single kind, yet a second finds no room, as the further kinds were
    // used up by slaves 1 to 10.
    EXPECT_EQ(hear(read_request(247, 3, 1, 1), registers_reply(247, {1})), kind_news::left_out);
}

} // namespace
