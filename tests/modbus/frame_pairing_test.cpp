#include "modbus/frame_pairing.h"

#include "modbus/frame_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::int64_t reply_wait_us = 100000;
constexpr std::int64_t ms = 1000;

class pairing_test : public ::testing::Test {
protected:
    void SetUp() override { begin_pairing(p_, reply_wait_us); }

    // A frame that began at `at_us`; at 19200 baud an 8-byte frame takes
    // about 4.6 ms on the wire.
    pairing_step hear(const bytes& frame, std::int64_t at_us)
    {
        const pairing_step step = pair_frame(p_, frame.data(), static_cast<int>(frame.size()),
                                             at_us, at_us + 5 * ms);
        answered_ += step.answered ? 1 : 0;
        return step;
    }

    void end(std::int64_t at_us) { end_pairing(p_, at_us); }

    frame_pairing p_;
    int answered_ = 0;
};

// The values a heard exchange carries; a bit of a read of bits (or a coil
// written) as 0 or 1.
std::vector<int> heard_values(const heard_exchange& h)
{
    exchange_result result{};
    take_heard_values(h, result);
    const request_field field = span_of_request(h.request, h.request_length).field;
    const bool bits = field == request_field::coils || field == request_field::inputs;
    std::vector<int> values;
    for (int i = 0; i < result.value_count; ++i)
        values.push_back(bits ? int{result_bit(result, i)} : int{result.values[i]});
    return values;
}

const bytes read_two = with_crc({0x11, 0x03, 0x00, 0x64, 0x00, 0x02});
const bytes two_values = with_crc({0x11, 0x03, 0x04, 0x00, 0x05, 0x00, 0x07});

TEST_F(pairing_test, a_reply_answers_the_request_before_it)
{
    EXPECT_EQ(hear(read_two, 0).frame, heard_kind::request);
    const pairing_step step = hear(two_values, 8 * ms);
    EXPECT_EQ(step.frame, heard_kind::reply);
    ASSERT_TRUE(step.answered);
    const heard_exchange& h = step.exchange;
    EXPECT_EQ(h.address, 0x11);
    EXPECT_EQ(h.function, 3);
    EXPECT_FALSE(h.exception);
    const request_span span = span_of_request(h.request, h.request_length);
    EXPECT_EQ(span.field, request_field::registers);
    EXPECT_EQ(span.start, 100);
    EXPECT_EQ(span.quantity, 2);
    EXPECT_EQ(heard_values(h), (std::vector<int>{5, 7}));
    EXPECT_EQ(p_.tally.exchanges, 1);
    EXPECT_TRUE(p_.tally.answered[0x11]);
}

TEST_F(pairing_test, an_exception_answers_with_its_code)
{
    const bytes request = with_crc({0x09, 0x04, 0x00, 0x00, 0x00, 0x01});
    const bytes exception = with_crc({0x09, 0x84, 0x02});
    hear(request, 0);
    const pairing_step step = hear(exception, 8 * ms);
    EXPECT_EQ(step.frame, heard_kind::exception_reply);
    ASSERT_TRUE(step.answered);
    EXPECT_TRUE(step.exchange.exception);
    EXPECT_EQ(step.exchange.function, 4);
    EXPECT_EQ(step.exchange.exception_code, 2);
    EXPECT_TRUE(heard_values(step.exchange).empty());
}

TEST_F(pairing_test, a_read_of_coils_gives_its_bits_lowest_first)
{
    // Coils 16 to 25 (ten, two bytes): 0xCD = 1011 0011 from the lowest,
    // then coils 24 and 25 from 0x01.
    const bytes request = with_crc({0x07, 0x01, 0x00, 0x10, 0x00, 0x0A});
    const bytes reply = with_crc({0x07, 0x01, 0x02, 0xCD, 0x01});
    hear(request, 0);
    const pairing_step step = hear(reply, 8 * ms);
    ASSERT_TRUE(step.answered);
    const request_span span = span_of_request(step.exchange.request, step.exchange.request_length);
    EXPECT_EQ(span.field, request_field::coils);
    EXPECT_EQ(span.start, 16);
    EXPECT_EQ(span.quantity, 10);
    const std::vector<int> expected = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
    EXPECT_EQ(heard_values(step.exchange), expected);
}

// A write of a single register, answered by its echo, with the master's next
// request (the same write) a poll period later: every echo from the second
// on is a reply (the first is only noted), and its value the register
// written.
TEST_F(pairing_test, an_echo_followed_by_the_masters_own_pace_is_a_reply)
{
    const bytes write = with_crc({0x05, 0x06, 0x00, 0x0A, 0x12, 0x34});
    for (int poll = 0; poll < 5; ++poll) {
        EXPECT_EQ(hear(write, poll * 200 * ms).frame, heard_kind::request);
        EXPECT_EQ(hear(write, poll * 200 * ms + 9 * ms).frame, heard_kind::copy);
    }
    // The last echo is told by the next request, the master's pace after it.
    hear(read_two, 5 * 200 * ms);
    EXPECT_EQ(answered_, 4);
    EXPECT_EQ(p_.tally.exchanges, 4);
    EXPECT_EQ(p_.tally.asked[5], 4);
    EXPECT_EQ(p_.tally.unanswered, 0);
}

TEST_F(pairing_test, an_echo_gives_the_register_or_coil_written)
{
    struct echo_case {
        const char* name;
        bytes write;
        request_field field;
        int start;
        std::uint16_t value;
    };
    const echo_case cases[] = {
        {"register", with_crc({0x05, 0x06, 0x00, 0x0A, 0x12, 0x34}), request_field::registers, 10,
         0x1234},
        {"coil on", with_crc({0x05, 0x05, 0x00, 0x03, 0xFF, 0x00}), request_field::coils, 3, 1},
        {"coil off", with_crc({0x05, 0x05, 0x00, 0x03, 0x00, 0x00}), request_field::coils, 3, 0},
    };
    for (const echo_case& c : cases) {
        SCOPED_TRACE(c.name);
        begin_pairing(p_, reply_wait_us);
        hear(c.write, 0);
        hear(c.write, 9 * ms);
        hear(c.write, 150 * ms); // the first echo was only noted
        hear(c.write, 159 * ms);
        const pairing_step step = hear(read_two, 300 * ms);
        ASSERT_TRUE(step.answered);
        EXPECT_EQ(step.frame, heard_kind::request); // the frame itself
        const request_span span =
            span_of_request(step.exchange.request, step.exchange.request_length);
        EXPECT_EQ(span.field, c.field);
        EXPECT_EQ(span.start, c.start);
        EXPECT_EQ(heard_values(step.exchange), std::vector<int>{c.value});
    }
}

struct repeat_case {
    const char* name;
    bytes request;
    bool counted; // whether a reply to it could be told at all
};

// Requests whose copies look like replies: a single write, a diagnostic, a
// user function of no told length, and a read of 17 to 24 coils from an
// address whose high byte is 3, which is its own reply's byte count.
const repeat_case repeated_requests[] = {
    {"read coils", with_crc({0x05, 0x01, 0x03, 0x00, 0x00, 0x14}), true},
    {"write coil", with_crc({0x05, 0x05, 0x00, 0x01, 0xFF, 0x00}), true},
    {"write register", with_crc({0x05, 0x06, 0x00, 0x01, 0x12, 0x34}), true},
    {"diagnostics", with_crc({0x05, 0x08, 0x00, 0x00, 0xA5, 0x37}), true},
    {"user function 65", with_crc({0x05, 0x41, 0x00, 0x01, 0x00, 0x02}), false},
};

// A master asking a silent address again and again, at a pace faster and
// slower than the reply window: nobody answered, whatever the function.
TEST_F(pairing_test, a_master_asking_again_with_nobody_answering_is_never_a_reply)
{
    for (const std::int64_t period : {30 * ms, 60 * ms, 100 * ms, 250 * ms}) {
        for (const repeat_case& c : repeated_requests) {
            SCOPED_TRACE(testing::Message() << c.name << " every " << period / ms << " ms");
            begin_pairing(p_, reply_wait_us);
            answered_ = 0;
            constexpr int repeats = 20;
            for (int i = 0; i < repeats; ++i)
                EXPECT_NE(hear(c.request, i * period).frame, heard_kind::reply);
            end(repeats * period + reply_wait_us);
            EXPECT_EQ(answered_, 0);
            EXPECT_EQ(p_.tally.exchanges, 0);
            EXPECT_FALSE(p_.tally.answered[5]);
            // A master slower than the window has each request counted (but
            // a copy held at the window's end); within it, a request of a
            // reply that cannot be told is not.
            if (c.counted || period > reply_wait_us) {
                EXPECT_GE(p_.tally.asked[5], repeats - 2);
                EXPECT_TRUE(p_.tally.asked_again[5]);
            } else
                EXPECT_LE(p_.tally.asked[5], 1);
        }
    }
}

// A master asking a silent address at a steady pace, held up once (a
// loaded machine, a hiccup of its own): one pause looks like an echo's, and
// proves nothing alone.
TEST_F(pairing_test, one_irregular_pause_in_a_masters_pace_is_no_reply)
{
    for (const repeat_case& c : repeated_requests) {
        SCOPED_TRACE(c.name);
        begin_pairing(p_, reply_wait_us);
        answered_ = 0;
        std::int64_t at = 0;
        for (int i = 0; i < 12; ++i) {
            hear(c.request, at);
            at += i == 5 ? 400 * ms : 90 * ms;
        }
        EXPECT_EQ(answered_, 0);
        EXPECT_FALSE(p_.tally.answered[5]);
    }
}

// A read's request asked again within the window is never held as a copy:
// a copy of it cannot be its reply in form.
TEST_F(pairing_test, a_reads_request_again_is_a_request)
{
    hear(read_two, 0);
    EXPECT_EQ(hear(read_two, 50 * ms).frame, heard_kind::request);
    EXPECT_EQ(p_.tally.asked[0x11], 1);
    EXPECT_TRUE(hear(two_values, 58 * ms).answered);
}

// The same master asking again once, then going on with its round after
// its own timeout: the copy came at the pace of the master, not a slave's.
TEST_F(pairing_test, a_retry_inside_the_window_then_the_round_goes_on_is_no_reply)
{
    for (const repeat_case& c : repeated_requests) {
        SCOPED_TRACE(c.name);
        begin_pairing(p_, reply_wait_us);
        answered_ = 0;
        hear(c.request, 0);
        hear(c.request, 80 * ms);
        hear(read_two, 160 * ms);
        hear(two_values, 168 * ms);
        EXPECT_EQ(answered_, 1); // slave 0x11 only
        EXPECT_FALSE(p_.tally.answered[5]);
    }
}

TEST_F(pairing_test, a_reply_after_the_window_is_no_reply)
{
    struct late_case {
        const char* name;
        bytes request;
        bytes reply;
    };
    const late_case cases[] = {
        {"registers", read_two, two_values},
        {"exception", read_two, with_crc({0x11, 0x83, 0x02})},
        {"coils", with_crc({0x11, 0x01, 0x00, 0x00, 0x00, 0x08}), with_crc({0x11, 0x01, 0x01, 0x55})},
        {"diagnostics", with_crc({0x11, 0x08, 0x00, 0x0B, 0x00, 0x00}),
         with_crc({0x11, 0x08, 0x00, 0x0B, 0x00, 0x2A})},
    };
    for (const late_case& c : cases) {
        for (const std::int64_t late : {reply_wait_us + 5 * ms + 1, 1500 * ms}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << late / ms << " ms after");
            begin_pairing(p_, reply_wait_us);
            answered_ = 0;
            hear(c.request, 0);
            // A late reply of a diagnostic is a request in form.
            const heard_kind kind = hear(c.reply, late).frame;
            EXPECT_NE(kind, heard_kind::reply);
            EXPECT_NE(kind, heard_kind::exception_reply);
            EXPECT_EQ(answered_, 0);
            EXPECT_EQ(p_.tally.asked[0x11], 1);
            EXPECT_FALSE(p_.tally.answered[0x11]);
        }
        // Just within the window (it began 100 ms after the request ended).
        begin_pairing(p_, reply_wait_us);
        hear(c.request, 0);
        EXPECT_TRUE(hear(c.reply, reply_wait_us + 5 * ms).answered) << c.name;
    }
}

TEST_F(pairing_test, a_frame_of_no_told_length_is_never_the_proof_of_an_answer)
{
    // A user function, and an encapsulated interface other than device
    // identification (CANopen, MEI type 13), whose replies have no length a
    // listener can tell: the slave's frame in time proves nothing, and the
    // request counts neither way.
    const bytes user_request = with_crc({0x05, 0x41, 0x00, 0x01, 0x00, 0x02});
    const bytes user_reply = with_crc({0x05, 0x41, 0x03, 0x01, 0x02, 0x03});
    const bytes canopen = with_crc({0x05, 0x2B, 0x0D, 0x00, 0x00, 0x10, 0x60, 0x00});
    const bytes canopen_reply = with_crc({0x05, 0x2B, 0x0D, 0x00, 0x00, 0x10, 0x60, 0x00, 0x01});
    hear(user_request, 0);
    EXPECT_FALSE(hear(user_reply, 8 * ms).answered);
    hear(canopen, 200 * ms);
    EXPECT_FALSE(hear(canopen_reply, 208 * ms).answered);
    end(400 * ms);
    EXPECT_EQ(answered_, 0);
    EXPECT_EQ(p_.tally.asked[5], 0);
    EXPECT_EQ(p_.tally.unanswered, 0);
    // An exception to them is a reply of a told length.
    hear(canopen, 500 * ms);
    EXPECT_TRUE(hear(with_crc({0x05, 0xAB, 0x01}), 508 * ms).answered);
}

// Device identification (43/14): a reply's objects tell its length, and it
// repeats the MEI type and the read code asked.
TEST_F(pairing_test, an_identification_reply_answers_in_its_read_code)
{
    const bytes identify = with_crc({0x05, 0x2B, 0x0E, 0x01, 0x00});
    const bytes identity = with_crc({0x05, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                                     0x41});
    hear(identify, 0);
    const pairing_step step = hear(identity, 8 * ms);
    EXPECT_EQ(step.frame, heard_kind::reply);
    ASSERT_TRUE(step.answered);
    EXPECT_EQ(step.exchange.function, 0x2B);
    EXPECT_EQ(step.exchange.reply_length, static_cast<int>(identity.size()));
    EXPECT_TRUE(heard_values(step.exchange).empty());
    EXPECT_EQ(span_of_request(step.exchange.request, step.exchange.request_length).field,
              request_field::none);
    EXPECT_TRUE(p_.tally.answered[5]);
    // An exception to it is a reply as well.
    hear(identify, 200 * ms);
    EXPECT_EQ(hear(with_crc({0x05, 0xAB, 0x01}), 208 * ms).frame, heard_kind::exception_reply);

    struct wrong_case {
        const char* name;
        bytes reply;
    };
    const wrong_case wrong[] = {
        {"another read code", with_crc({0x05, 0x2B, 0x0E, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                                        0x41})},
        {"objects that end before the frame does",
         with_crc({0x05, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x41, 0x42})},
        {"another MEI type", with_crc({0x05, 0x2B, 0x0D, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                                       0x41})},
    };
    for (const wrong_case& c : wrong) {
        SCOPED_TRACE(c.name);
        begin_pairing(p_, reply_wait_us);
        answered_ = 0;
        hear(identify, 0);
        hear(c.reply, 8 * ms);
        EXPECT_EQ(answered_, 0);
        EXPECT_FALSE(p_.tally.answered[5]);
    }
}

struct not_a_reply_case {
    const char* name;
    bytes request;
    bytes frame;
};

TEST_F(pairing_test, frames_that_do_not_answer_in_form_are_not_replies)
{
    const bytes write_many = with_crc({0x11, 0x10, 0x00, 0x0A, 0x00, 0x01, 0x02, 0x00, 0x07});
    const not_a_reply_case cases[] = {
        {"one register's worth", read_two, with_crc({0x11, 0x03, 0x02, 0x00, 0x05})},
        {"another slave", read_two, with_crc({0x12, 0x03, 0x04, 0x00, 0x05, 0x00, 0x07})},
        {"another function", read_two, with_crc({0x11, 0x04, 0x04, 0x00, 0x05, 0x00, 0x07})},
        {"another diagnostic", with_crc({0x11, 0x08, 0x00, 0x0B, 0x00, 0x00}),
         with_crc({0x11, 0x08, 0x00, 0x0C, 0x00, 0x2A})},
        {"another span written", write_many, with_crc({0x11, 0x10, 0x00, 0x0B, 0x00, 0x01})},
        {"another register written", with_crc({0x11, 0x06, 0x00, 0x01, 0x00, 0x01}),
         with_crc({0x11, 0x06, 0x00, 0x02, 0x00, 0x01})},
    };
    for (const not_a_reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        begin_pairing(p_, reply_wait_us);
        answered_ = 0;
        hear(c.request, 0);
        hear(c.frame, 8 * ms);
        EXPECT_EQ(answered_, 0);
        EXPECT_EQ(p_.tally.exchanges, 0);
        EXPECT_EQ(p_.tally.asked[0x11], 1);
        EXPECT_FALSE(p_.tally.answered[0x11]);
    }
    // The reply of a write of several registers repeats its start and count.
    begin_pairing(p_, reply_wait_us);
    hear(write_many, 0);
    EXPECT_TRUE(hear(with_crc({0x11, 0x10, 0x00, 0x0A, 0x00, 0x01}), 8 * ms).answered);
}

TEST_F(pairing_test, requests_nobody_answers_are_counted_per_address)
{
    const bytes ask_five = with_crc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01});
    hear(ask_five, 0);
    EXPECT_FALSE(p_.tally.asked_again[5]);
    hear(ask_five, 200 * ms);
    hear(ask_five, 400 * ms);
    // The last has had its time when the window ends past the wait...
    end(400 * ms + 5 * ms + reply_wait_us);
    EXPECT_EQ(p_.tally.asked[5], 3);
    EXPECT_FALSE(p_.tally.answered[5]);
    EXPECT_TRUE(p_.tally.asked_again[5]);
    EXPECT_EQ(p_.tally.unanswered, 3);
}

TEST_F(pairing_test, requests_asked_in_turn_are_each_asked_again)
{
    // Two reads in turn to a silent address: each is heard again.
    const bytes first = with_crc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01});
    const bytes second = with_crc({0x05, 0x03, 0x00, 0x10, 0x00, 0x01});
    hear(first, 0);
    hear(second, 200 * ms);
    EXPECT_FALSE(p_.tally.asked_again[5]);
    hear(first, 400 * ms);
    hear(second, 600 * ms); // the first is seen through to its end again
    EXPECT_TRUE(p_.tally.asked_again[5]);
}

TEST_F(pairing_test, a_request_the_window_cut_short_is_not_counted)
{
    hear(with_crc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01}), 0);
    end(reply_wait_us / 2);
    EXPECT_EQ(p_.tally.asked[5], 0);
    EXPECT_EQ(p_.tally.unanswered, 0);
    // Nor an echo the window ended on before the quiet after it told.
    const bytes write = with_crc({0x05, 0x06, 0x00, 0x01, 0x12, 0x34});
    begin_pairing(p_, reply_wait_us);
    hear(write, 0);
    hear(write, 40 * ms);
    end(1000 * ms);
    EXPECT_EQ(answered_, 0);
    EXPECT_EQ(p_.tally.asked[5], 0);
}

TEST_F(pairing_test, a_broadcast_expects_no_answer)
{
    const bytes broadcast = with_crc({0x00, 0x06, 0x00, 0x01, 0x00, 0x01});
    hear(broadcast, 0);
    hear(broadcast, 10 * ms); // a copy of a broadcast is no echo
    hear(read_two, 200 * ms);
    EXPECT_EQ(answered_, 0);
    EXPECT_EQ(p_.tally.asked[0], 0);
    EXPECT_EQ(p_.tally.unanswered, 0);
}

TEST_F(pairing_test, a_reply_heard_without_its_request_is_unpaired)
{
    EXPECT_EQ(hear(two_values, 0).frame, heard_kind::unpaired);
    EXPECT_EQ(p_.tally.frames, 1);
    EXPECT_EQ(p_.tally.exchanges, 0);
}

TEST(request_span_test, each_function_names_what_its_start_numbers)
{
    struct span_case {
        bytes request;
        request_field field;
        int start;
        int quantity;
    };
    const span_case cases[] = {
        {with_crc({1, 0x01, 0x00, 0x10, 0x00, 0x08}), request_field::coils, 16, 8},
        {with_crc({1, 0x02, 0x00, 0x10, 0x00, 0x08}), request_field::inputs, 16, 8},
        {with_crc({1, 0x03, 0x01, 0x00, 0x00, 0x02}), request_field::registers, 256, 2},
        {with_crc({1, 0x04, 0x01, 0x00, 0x00, 0x02}), request_field::registers, 256, 2},
        {with_crc({1, 0x05, 0x00, 0x07, 0xFF, 0x00}), request_field::coils, 7, 1},
        {with_crc({1, 0x06, 0x00, 0x07, 0x12, 0x34}), request_field::registers, 7, 1},
        {with_crc({1, 0x08, 0x00, 0x0B, 0x00, 0x00}), request_field::subfunction, 11, 0},
        {with_crc({1, 0x0F, 0x00, 0x10, 0x00, 0x0A, 0x02, 0xFF, 0x03}), request_field::coils, 16,
         10},
        {with_crc({1, 0x10, 0x00, 0x20, 0x00, 0x01, 0x02, 0x00, 0x07}), request_field::registers,
         32, 1},
        {with_crc({1, 0x11}), request_field::none, 0, 0},
    };
    for (const span_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << int{c.request[1]});
        const request_span span = span_of_request(c.request.data(), static_cast<int>(c.request.size()));
        EXPECT_EQ(span.field, c.field);
        EXPECT_EQ(span.start, c.start);
        EXPECT_EQ(span.quantity, c.quantity);
    }
}

} // namespace
