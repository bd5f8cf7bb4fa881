#include "link/rtu_frame.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

bytes request_for(int address, int start_register, int register_count)
{
    std::uint8_t request[request_size];
    build_read_request(address, start_register, register_count, request);
    return bytes(request, request + request_size);
}

} // namespace

TEST(ReadRequest, BytesOnTheWire)
{
    const struct {
        int address, start_register, register_count;
        bytes wire;
    } cases[] = {
        {1, 0, 1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {17, 107, 3, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
        // -1 goes out as FFFF; only the low 16 bits of a larger register go.
        {1, -1, 1, {0x01, 0x03, 0xFF, 0xFF, 0x00, 0x01, 0x84, 0x2E}},
        {1, 65536 + 0x0102, 1, {0x01, 0x03, 0x01, 0x02, 0x00, 0x01, 0x24, 0x36}},
        {247, 0, 125, {0xF7, 0x03, 0x00, 0x00, 0x00, 0x7D, 0x91, 0x7D}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_for(c.address, c.start_register, c.register_count), c.wire)
            << c.address << " " << c.start_register << " " << c.register_count;
}

TEST(ReplyComplete, StopsAtTheFramesAnnouncedEnd)
{
    const bytes reply = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};
    for (int received = 0; received <= 7; ++received)
        EXPECT_EQ(reply_complete(reply.data(), received), received == 7) << received;

    const bytes exception = {0x01, 0x83, 0x02, 0xC0, 0xF1};
    EXPECT_FALSE(reply_complete(exception.data(), 4));
    EXPECT_TRUE(reply_complete(exception.data(), 5));

    // A byte count of 252 or more could only end with a full buffer.
    bytes long_frame(reply_capacity, 0);
    long_frame[1] = 0x03;
    long_frame[2] = 0xFF;
    EXPECT_FALSE(reply_complete(long_frame.data(), 255));
    EXPECT_TRUE(reply_complete(long_frame.data(), 256));
}

namespace {

struct acceptance_case {
    const char* name;
    int address;
    int register_count;
    bytes reply;
    probe_outcome outcome;
    std::vector<std::uint16_t> values;
};

void PrintTo(const acceptance_case& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyAcceptance : public testing::TestWithParam<acceptance_case> {};

} // namespace

TEST_P(ReplyAcceptance, OutcomeAndValues)
{
    const acceptance_case& c = GetParam();
    bytes buffer = c.reply;
    buffer.resize(reply_capacity, 0xEE); // older content past what arrived
    probe_result result{};
    accept_reply(buffer.data(), static_cast<int>(c.reply.size()), c.address, c.register_count,
                 result);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.bytes_received, static_cast<int>(c.reply.size()));
    ASSERT_EQ(result.value_count, static_cast<int>(c.values.size()));
    for (std::size_t i = 0; i < c.values.size(); ++i)
        EXPECT_EQ(result.values[i], c.values[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ReplyAcceptance,
    testing::Values(
        acceptance_case{"one_register", 1, 1, {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B},
                        probe_outcome::answered, {42}},
        acceptance_case{"two_registers_unsigned", 1, 2,
                        {0x01, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFF, 0x5B, 0xBF},
                        probe_outcome::answered, {258, 65535}},
        acceptance_case{"byte_count_zero", 1, 1, {0x01, 0x03, 0x00, 0x20, 0xF0},
                        probe_outcome::answered, {}},
        acceptance_case{"odd_byte_count_drops_last_byte", 1, 3,
                        {0x01, 0x03, 0x05, 0x00, 0x01, 0x00, 0x02, 0x07, 0xF3, 0xCC},
                        probe_outcome::answered, {1, 2}},
        acceptance_case{"more_data_than_requested", 1, 1,
                        {0x01, 0x03, 0x04, 0x00, 0x07, 0x00, 0x08, 0x4A, 0x34},
                        probe_outcome::answered, {7}},
        acceptance_case{"exception_reply", 1, 1, {0x01, 0x83, 0x02, 0xC0, 0xF1},
                        probe_outcome::invalid_reply, {}},
        acceptance_case{"other_address", 2, 1, {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B},
                        probe_outcome::invalid_reply, {}},
        acceptance_case{"bad_crc", 1, 1, {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9A},
                        probe_outcome::invalid_reply, {}},
        acceptance_case{"other_function_with_good_crc", 1, 1,
                        {0x01, 0x04, 0x02, 0x00, 0x2A, 0x38, 0xEF}, probe_outcome::invalid_reply,
                        {}},
        // Its CRC passes, but it is shorter than its byte count announces:
        // values would come from bytes that never arrived.
        acceptance_case{"shorter_than_announced", 1, 2, {0x01, 0x03, 0x04, 0x00, 0x2A, 0xD9, 0x9A},
                        probe_outcome::invalid_reply, {}},
        // A whole reply followed by garbage in the same read.
        acceptance_case{"trailing_garbage", 1, 1,
                        {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B, 0x55},
                        probe_outcome::invalid_reply, {}},
        // An adapter's echo of the request: its CRC would pass as a reply
        // with byte count 0 if the frame length were not checked.
        acceptance_case{"echo_of_the_request", 1, 1,
                        {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A},
                        probe_outcome::invalid_reply, {}},
        acceptance_case{"four_bytes", 1, 1, {0x01, 0x03, 0x02, 0x00}, probe_outcome::invalid_reply,
                        {}},
        acceptance_case{"one_byte", 1, 1, {0x01}, probe_outcome::invalid_reply, {}},
        acceptance_case{"nothing", 1, 1, {}, probe_outcome::silent, {}}),
    [](const testing::TestParamInfo<acceptance_case>& info) { return info.param.name; });

TEST(Echo, TheRequestItselfIsAnEchoAndNoReplyIs)
{
    // Start register 800: the echo's third byte (3) reads as a byte count that
    // makes eight bytes a whole frame, and its CRC is correct.
    const bytes request = request_for(1, 800, 1);
    EXPECT_TRUE(is_echo(request.data(), 8, request.data()));
    probe_result as_reply{};
    accept_reply(request.data(), 8, 1, 1, as_reply);
    EXPECT_EQ(as_reply.outcome, probe_outcome::answered); // why the echo test is needed

    const bytes reply = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};
    EXPECT_FALSE(is_echo(reply.data(), 7, request.data()));
    bytes other = request;
    other[4] = 0x01;
    EXPECT_FALSE(is_echo(other.data(), 8, request.data()));
    // A beginning of the request is an echo that came cut, and the whole
    // request with a reply behind it is an echo too.
    EXPECT_TRUE(is_echo(request.data(), 7, request.data()));
    EXPECT_TRUE(is_echo(request.data(), 1, request.data()));
    bytes echo_then_reply = request;
    echo_then_reply.insert(echo_then_reply.end(), reply.begin(), reply.end());
    EXPECT_TRUE(is_echo(echo_then_reply.data(), 15, request.data()));
    EXPECT_FALSE(is_echo(request.data(), 0, request.data()));
}
