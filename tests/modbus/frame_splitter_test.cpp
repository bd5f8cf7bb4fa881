#include "modbus/frame_splitter.h"

#include "modbus/frame_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

struct piece_seen {
    bool frame;
    bool crc_failure;
    bytes content;
    std::int64_t at_us;
    std::int64_t end_us;
};

constexpr int baud = 19200;
// Past 3.5 characters at 19200 and what an adapter may hold bytes back for.
constexpr std::int64_t long_gap_us = 100000;

class splitter_test : public ::testing::Test {
protected:
    void SetUp() override { begin_splitting(s_, baud); }

    void feed(const bytes& b, std::int64_t at_us)
    {
        split_bytes(s_, b.data(), static_cast<int>(b.size()), at_us);
        drain();
    }

    void silence()
    {
        split_silence(s_);
        drain();
    }

    void drain()
    {
        rtu_piece p;
        while (next_piece(s_, p))
            seen_.push_back({p.frame, p.crc_failure, bytes(p.bytes, p.bytes + p.length), p.at_us,
                             p.end_us});
    }

    frame_splitter s_;
    std::vector<piece_seen> seen_;
};

const bytes request = with_crc({0x11, 0x03, 0x00, 0x64, 0x00, 0x02});
const bytes reply = with_crc({0x11, 0x03, 0x04, 0x00, 0x05, 0x00, 0x07});

TEST_F(splitter_test, request_and_reply_in_one_read_are_two_frames)
{
    bytes both = request;
    both.insert(both.end(), reply.begin(), reply.end());
    feed(both, 1000);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_TRUE(seen_[0].frame);
    EXPECT_EQ(seen_[0].content, request);
    EXPECT_TRUE(seen_[1].frame);
    EXPECT_EQ(seen_[1].content, reply);
}

// A character at 19200 baud: 11 bits (start, 8 data, parity or a second
// stop bit, stop), truncated to the microsecond as a time is.
constexpr std::int64_t characters_at_19200(int count)
{
    return count * 11 * 1000000LL / 19200;
}

TEST_F(splitter_test, a_frame_in_bursts_is_whole_once_its_length_is_in)
{
    // An adapter delivering a few bytes at a time, as fast as the line
    // brings them: no silence inside.
    feed(bytes(reply.begin(), reply.begin() + 3), 50000);
    EXPECT_TRUE(seen_.empty());
    feed(bytes(reply.begin() + 3, reply.begin() + 6), 50000 + 16000);
    EXPECT_TRUE(seen_.empty());
    feed(bytes(reply.begin() + 6, reply.end()), 50000 + 32000);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_TRUE(seen_[0].frame);
    EXPECT_EQ(seen_[0].content, reply);
    // The first byte came two characters before the third, read with it.
    EXPECT_EQ(seen_[0].at_us, 50000 - characters_at_19200(2));
    EXPECT_EQ(seen_[0].end_us, 50000 + 32000);
}

TEST_F(splitter_test, frames_read_together_are_timed_by_their_place_in_the_read)
{
    // A request and its reply read at once, late: the request ended when
    // the reply's 9 bytes had still to come, the reply began one character
    // after it; never before what was read earlier.
    feed(bytes{0x00}, 10000); // a byte of no frame, read at 10 ms
    bytes both = request;
    both.insert(both.end(), reply.begin(), reply.end());
    feed(both, 20000);
    silence();
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_[1].content, request);
    EXPECT_EQ(seen_[1].at_us, 20000 - characters_at_19200(16));
    EXPECT_EQ(seen_[1].end_us, 20000 - characters_at_19200(9));
    EXPECT_EQ(seen_[2].at_us, 20000 - characters_at_19200(8));
    EXPECT_EQ(seen_[2].end_us, 20000);
    // Read at once after a long wait: no byte is put before the read before.
    begin_splitting(s_, baud);
    seen_.clear();
    feed(bytes{0x00}, 10000);
    feed(both, 10100);
    silence();
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_[1].at_us, 10000);
    EXPECT_EQ(seen_[2].end_us, 10100);
}

TEST_F(splitter_test, bytes_before_a_frame_are_one_piece_of_no_frame)
{
    bytes stream = {0xFF, 0x00};
    stream.insert(stream.end(), request.begin(), request.end());
    feed(stream, 1000);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_FALSE(seen_[0].frame);
    EXPECT_FALSE(seen_[0].crc_failure);
    EXPECT_EQ(seen_[0].content, (bytes{0xFF, 0x00}));
    EXPECT_TRUE(seen_[1].frame);
    EXPECT_EQ(seen_[1].content, request);
}

TEST_F(splitter_test, a_spoilt_frame_between_silences_is_a_crc_failure)
{
    bytes spoilt = request;
    spoilt[3] ^= 0x01;
    feed(spoilt, 1000);
    silence();
    feed(request, 1000 + long_gap_us);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_FALSE(seen_[0].frame);
    EXPECT_TRUE(seen_[0].crc_failure);
    EXPECT_EQ(seen_[0].content, spoilt);
    EXPECT_TRUE(seen_[1].frame);
}

TEST_F(splitter_test, a_silence_inside_a_frame_breaks_it)
{
    feed(bytes(request.begin(), request.begin() + 4), 1000);
    feed(bytes(request.begin() + 4, request.end()), 1000 + long_gap_us);
    silence();
    for (const piece_seen& p : seen_)
        EXPECT_FALSE(p.frame);
    ASSERT_FALSE(seen_.empty());
    EXPECT_TRUE(seen_[0].crc_failure); // four bytes alone between silences
}

TEST_F(splitter_test, a_frame_of_no_told_length_ends_at_the_silence)
{
    // A user function's reply: nothing in it says its length.
    const bytes user_reply = with_crc({0x01, 0x41, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x01});
    feed(user_reply, 1000);
    EXPECT_TRUE(seen_.empty());
    silence();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_TRUE(seen_[0].frame);
    EXPECT_EQ(seen_[0].content, user_reply);
}

// A read device identification reply ends where its objects do, as the
// reply collector takes it: the master's next request may follow at once,
// in the same read, and in pieces that end inside an object.
TEST_F(splitter_test, an_identification_reply_ends_with_its_objects)
{
    const bytes identify = with_crc({0x01, 0x2B, 0x0E, 0x01, 0x00});
    const bytes identity =
        with_crc({0x01, 0x2B, 0x0E, 0x01, 0x81, 0x00, 0x00, 0x02, 0x00, 0x02, 'A', 'B', 0x01,
                  0x03, 'x', 'y', 'z'});
    bytes line = identify;
    line.insert(line.end(), identity.begin(), identity.end());
    line.insert(line.end(), request.begin(), request.end());
    for (const std::size_t piece : {line.size(), std::size_t{3}}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece);
        begin_splitting(s_, baud);
        seen_.clear();
        for (std::size_t at = 0; at < line.size(); at += piece) {
            const std::size_t end = std::min(line.size(), at + piece);
            feed(bytes(line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(end)),
                 1000 + static_cast<std::int64_t>(end) * 600);
        }
        ASSERT_EQ(seen_.size(), 3u);
        EXPECT_EQ(seen_[0].content, identify);
        EXPECT_EQ(seen_[1].content, identity);
        EXPECT_EQ(seen_[2].content, request);
        for (const piece_seen& p : seen_)
            EXPECT_TRUE(p.frame);
    }
}

TEST_F(splitter_test, a_frame_cut_by_the_end_is_no_frame)
{
    feed(request, 1000);
    feed(bytes(reply.begin(), reply.begin() + 5), 3000);
    silence();
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_TRUE(seen_[0].frame);
    EXPECT_FALSE(seen_[1].frame);
    EXPECT_EQ(seen_[1].content.size(), 5u);
}

// An hour of a busy line at 19200 baud, about 7 MB: exchanges with noise
// between them. Every frame is found, in order, and the splitter never
// holds more than its fixed buffer.
TEST_F(splitter_test, an_hour_of_traffic_goes_through_the_same_buffer)
{
    std::mt19937 random(7);
    const bytes frames[] = {request, reply, with_crc({0x05, 0x06, 0x00, 0x01, 0x12, 0x34}),
                            with_crc({0x09, 0x84, 0x02})};
    std::int64_t now = 0;
    long long sent = 0;
    long long total = 0;
    bytes chunk;
    while (total < 7000000) {
        chunk.clear();
        const bytes& f = frames[random() % 4];
        chunk.insert(chunk.end(), f.begin(), f.end());
        ++sent;
        if (random() % 8 == 0) // a noise burst, after a silence
            for (int i = 0; i < 3; ++i)
                chunk.push_back(0xFF);
        total += static_cast<long long>(chunk.size());
        ASSERT_LE(static_cast<int>(chunk.size()), splitter_room(s_));
        feed(chunk, now);
        now += long_gap_us;
    }
    silence();
    long long frames_seen = 0;
    for (const piece_seen& p : seen_)
        frames_seen += p.frame ? 1 : 0;
    EXPECT_EQ(frames_seen, sent);
}

TEST_F(splitter_test, random_bytes_give_almost_no_frame)
{
    std::mt19937 random(11);
    std::int64_t now = 0;
    long long total = 0;
    while (total < 1000000) {
        bytes chunk(1 + random() % 64);
        for (auto& b : chunk)
            b = static_cast<std::uint8_t>(random());
        const int room = splitter_room(s_);
        if (static_cast<int>(chunk.size()) > room)
            chunk.resize(static_cast<std::size_t>(room));
        total += static_cast<long long>(chunk.size());
        feed(chunk, now);
        now += 2000;
    }
    silence();
    long long frames_seen = 0;
    long long bytes_seen = 0;
    for (const piece_seen& p : seen_) {
        frames_seen += p.frame ? 1 : 0;
        bytes_seen += static_cast<long long>(p.content.size());
        EXPECT_LE(static_cast<int>(p.content.size()), max_frame_size);
    }
    EXPECT_EQ(bytes_seen, total); // nothing lost, nothing made up
    // A CRC matches by chance once in 65536 tries, at one or two lengths per
    // byte: a megabyte of noise may yield a few dozen false frames, never
    // hundreds. The pairing, not the splitter, keeps them from counting.
    EXPECT_LT(frames_seen, 100);
}

} // namespace
