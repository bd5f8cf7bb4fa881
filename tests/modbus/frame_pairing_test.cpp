#include "modbus/frame_pairing.h"

#include "modbus/frame_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::int64_t reply_wait_us = 100000;

class pairing_test : public ::testing::Test {
protected:
    void SetUp() override { begin_pairing(p_, reply_wait_us); }

    heard_frame hear(const bytes& frame, std::int64_t at_us)
    {
        return pair_frame(p_, frame.data(), static_cast<int>(frame.size()), at_us);
    }

    frame_pairing p_;
};

const bytes read_two = with_crc({0x11, 0x03, 0x00, 0x64, 0x00, 0x02});
const bytes two_values = with_crc({0x11, 0x03, 0x04, 0x00, 0x05, 0x00, 0x07});

TEST_F(pairing_test, a_reply_answers_the_request_before_it)
{
    EXPECT_EQ(hear(read_two, 0).kind, heard_kind::request);
    const heard_frame h = hear(two_values, 5000);
    ASSERT_EQ(h.kind, heard_kind::reply);
    EXPECT_EQ(h.address, 0x11);
    EXPECT_EQ(h.function, 3);
    EXPECT_EQ(request_start_register(h.request), 100);
    ASSERT_EQ(reply_register_count(two_values.data(), static_cast<int>(two_values.size())), 2);
    EXPECT_EQ(reply_register(two_values.data(), 0), 5);
    EXPECT_EQ(reply_register(two_values.data(), 1), 7);
    EXPECT_EQ(p_.tally.exchanges, 1);
    EXPECT_TRUE(p_.tally.answered[0x11]);
}

TEST_F(pairing_test, an_exception_answers_with_its_code)
{
    hear(with_crc({0x09, 0x04, 0x00, 0x00, 0x00, 0x01}), 0);
    const heard_frame h = hear(with_crc({0x09, 0x84, 0x02}), 3000);
    EXPECT_EQ(h.kind, heard_kind::exception_reply);
    EXPECT_EQ(h.function, 4);
    EXPECT_EQ(h.exception_code, 2);
}

TEST_F(pairing_test, a_write_is_answered_by_its_echo)
{
    const bytes write = with_crc({0x05, 0x06, 0x00, 0x01, 0x12, 0x34});
    hear(write, 0);
    EXPECT_EQ(hear(write, 4000).kind, heard_kind::reply);
}

struct not_a_reply_case {
    const char* name;
    bytes frame;
};

// Frames after the read of two registers at slave 0x11 that are not its reply.
TEST_F(pairing_test, frames_that_do_not_answer_in_form_are_not_replies)
{
    const not_a_reply_case cases[] = {
        {"one register's worth", with_crc({0x11, 0x03, 0x02, 0x00, 0x05})},
        {"another slave", with_crc({0x12, 0x03, 0x04, 0x00, 0x05, 0x00, 0x07})},
        {"another function", with_crc({0x11, 0x04, 0x04, 0x00, 0x05, 0x00, 0x07})},
        {"the request again", read_two},
    };
    for (const not_a_reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        begin_pairing(p_, reply_wait_us);
        hear(read_two, 0);
        const heard_kind kind = hear(c.frame, 5000).kind;
        EXPECT_NE(kind, heard_kind::reply);
        EXPECT_NE(kind, heard_kind::exception_reply);
        EXPECT_EQ(p_.tally.exchanges, 0);
        EXPECT_EQ(p_.tally.asked[0x11], 1);
        EXPECT_FALSE(p_.tally.answered[0x11]);
    }
}

TEST_F(pairing_test, requests_nobody_answers_are_counted_per_address)
{
    const bytes ask_five = with_crc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01});
    hear(ask_five, 0);
    hear(ask_five, 200000);
    hear(ask_five, 400000);
    // The last has had its time when the window ends past the wait...
    end_pairing(p_, 400000 + reply_wait_us);
    EXPECT_EQ(p_.tally.asked[5], 3);
    EXPECT_FALSE(p_.tally.answered[5]);
    EXPECT_EQ(p_.tally.unanswered, 3);
}

TEST_F(pairing_test, a_request_the_window_cut_short_is_not_counted)
{
    hear(with_crc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01}), 0);
    end_pairing(p_, reply_wait_us / 2);
    EXPECT_EQ(p_.tally.asked[5], 0);
    EXPECT_EQ(p_.tally.unanswered, 0);
}

TEST_F(pairing_test, a_broadcast_expects_no_answer)
{
    hear(with_crc({0x00, 0x06, 0x00, 0x01, 0x00, 0x01}), 0);
    hear(read_two, 200000);
    EXPECT_EQ(p_.tally.asked[0], 0);
    EXPECT_EQ(p_.tally.unanswered, 0);
}

TEST_F(pairing_test, a_reply_heard_without_its_request_is_unpaired)
{
    EXPECT_EQ(hear(two_values, 0).kind, heard_kind::unpaired);
    EXPECT_EQ(p_.tally.frames, 1);
    EXPECT_EQ(p_.tally.exchanges, 0);
}

} // namespace
