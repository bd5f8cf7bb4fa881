// The capture file read back by the classic pcap format's own definition:
// a 24-byte file header, then per record its seconds, microseconds, the
// length kept, the length on the wire, and the bytes.

#include "report/capture.h"

#include "support/pcap_file.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

std::int64_t wall_now_us()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

class capture_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kortel-capture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/bus.pcap";
        file_ = std::make_unique<capture_file>();
    }

    void TearDown() override
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    bytes file_bytes() const { return read_whole_file(path_); }

    std::string dir_;
    std::string path_;
    // 64 KiB: kept off the test's stack.
    std::unique_ptr<capture_file> file_;
};

const bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
const bytes reply = {0x01, 0x03, 0x02, 0x00, 0x05, 0x78, 0x47};
const bytes stray = {0xFF};

TEST_F(capture_test, header_and_records_follow_the_pcap_definition)
{
    const std::int64_t wall_before = wall_now_us();
    ASSERT_TRUE(open_capture(*file_, path_.c_str()));
    EXPECT_GE(file_->fd, 0);
    // Monotonic times picked so that the microseconds carry into the next
    // second between two records, whatever the offset to the wall clock.
    const std::int64_t base = 5000000000;
    capture_frame(*file_, request.data(), static_cast<int>(request.size()), base);
    capture_frame(*file_, stray.data(), static_cast<int>(stray.size()), base + 999999);
    capture_frame(*file_, reply.data(), static_cast<int>(reply.size()), base + 1000001);
    close_capture(*file_);
    EXPECT_EQ(file_->fd, -1);

    const bytes file = file_bytes();
    ASSERT_EQ(file.size(), 24u + 3 * 16 + request.size() + stray.size() + reply.size());
    const pcap_contents p = parse_pcap(file);
    EXPECT_EQ(p.magic, 0xa1b2c3d4u); // microsecond timestamps, host order
    EXPECT_EQ(p.version_major, 2);
    EXPECT_EQ(p.version_minor, 4);
    EXPECT_EQ(p.thiszone, 0);
    EXPECT_EQ(p.sigfigs, 0u);
    EXPECT_EQ(p.snaplen, 65535u);
    EXPECT_EQ(p.linktype, 147u); // LINKTYPE_USER0
    ASSERT_TRUE(p.whole);
    ASSERT_EQ(p.records.size(), 3u);
    const bytes* sent[] = {&request, &stray, &reply};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.records[i].data, *sent[i]);
        EXPECT_EQ(p.records[i].kept_length, sent[i]->size());
        EXPECT_EQ(p.records[i].wire_length, sent[i]->size());
        EXPECT_LT(p.records[i].microseconds, 1000000u);
    }
    // The records keep the monotonic clock's spacing to the microsecond.
    EXPECT_EQ(pcap_record_us(p.records[1]) - pcap_record_us(p.records[0]), 999999);
    EXPECT_EQ(pcap_record_us(p.records[2]) - pcap_record_us(p.records[0]), 1000001);
    // And the wall clock's time: a frame at the monotonic "now" is stamped
    // with the time of day.
    ASSERT_TRUE(open_capture(*file_, path_.c_str()));
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const std::int64_t mono_now = static_cast<std::int64_t>(mono.tv_sec) * 1000000
                                  + mono.tv_nsec / 1000;
    capture_frame(*file_, reply.data(), static_cast<int>(reply.size()), mono_now);
    close_capture(*file_);
    const std::int64_t wall_after = wall_now_us();
    const pcap_contents again = parse_pcap(file_bytes());
    ASSERT_EQ(again.records.size(), 1u); // the file was truncated at open
    EXPECT_GE(pcap_record_us(again.records[0]), wall_before - 1000);
    EXPECT_LE(pcap_record_us(again.records[0]), wall_after + 1000);
}

TEST_F(capture_test, more_than_a_buffer_of_records_keeps_every_record_in_order)
{
    ASSERT_TRUE(open_capture(*file_, path_.c_str()));
    // Records of varying sizes, so that buffer boundaries fall inside
    // headers and inside data alike; several buffers' worth in all.
    constexpr int count = 12000;
    std::size_t total = 24;
    for (int i = 0; i < count; ++i) {
        bytes frame(static_cast<std::size_t>(1 + i % 23));
        for (std::size_t k = 0; k < frame.size(); ++k)
            frame[k] = static_cast<std::uint8_t>(i * 7 + static_cast<int>(k));
        frame[0] = static_cast<std::uint8_t>(i & 0xFF);
        capture_frame(*file_, frame.data(), static_cast<int>(frame.size()), 1000000 + i * 250);
        total += 16 + frame.size();
    }
    ASSERT_GT(total, 3u * capture_buffer_size);
    close_capture(*file_);
    const bytes file = file_bytes();
    ASSERT_EQ(file.size(), total);
    const pcap_contents p = parse_pcap(file);
    ASSERT_TRUE(p.whole);
    ASSERT_EQ(p.records.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const pcap_record& r = p.records[static_cast<std::size_t>(i)];
        bytes frame(static_cast<std::size_t>(1 + i % 23));
        for (std::size_t k = 0; k < frame.size(); ++k)
            frame[k] = static_cast<std::uint8_t>(i * 7 + static_cast<int>(k));
        frame[0] = static_cast<std::uint8_t>(i & 0xFF);
        ASSERT_EQ(r.data, frame) << "record " << i;
        ASSERT_EQ(r.wire_length, frame.size()) << "record " << i;
        ASSERT_EQ(pcap_record_us(r) - pcap_record_us(p.records[0]), static_cast<std::int64_t>(i) * 250)
            << "record " << i;
    }
}

TEST_F(capture_test, a_frame_longer_than_the_snapshot_length_is_cut_and_says_its_length)
{
    ASSERT_TRUE(open_capture(*file_, path_.c_str()));
    const bytes frame(70000, 0x5A);
    capture_frame(*file_, frame.data(), static_cast<int>(frame.size()), 1000000);
    capture_frame(*file_, reply.data(), static_cast<int>(reply.size()), 1000100);
    close_capture(*file_);
    const pcap_contents p = parse_pcap(file_bytes());
    ASSERT_TRUE(p.whole);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[0].kept_length, 65535u);
    EXPECT_EQ(p.records[0].wire_length, 70000u);
    EXPECT_EQ(p.records[1].data, reply);
}

TEST_F(capture_test, no_capture_asked_for_writes_nothing_and_closes_safely)
{
    ASSERT_TRUE(open_capture(*file_, nullptr));
    EXPECT_EQ(file_->fd, -1);
    capture_frame(*file_, request.data(), static_cast<int>(request.size()), 1000);
    close_capture(*file_);
    close_capture(*file_);
    EXPECT_EQ(file_->fd, -1);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(capture_test, a_file_that_cannot_be_created_is_said_with_its_path_escaped)
{
    const std::string missing = dir_ + "/no such dir/\x1b[2Jbus.pcap";
    stderr_capture caught;
    EXPECT_FALSE(open_capture(*file_, missing.c_str()));
    EXPECT_EQ(caught.text(), "kortel: cannot create capture file " + dir_
                                 + "/no such dir/\\x1B[2Jbus.pcap: No such file or directory\n");
    EXPECT_EQ(file_->fd, -1);
    close_capture(*file_);
}

TEST_F(capture_test, a_full_disk_is_said_once_and_capturing_stops)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    stderr_capture caught;
    ASSERT_TRUE(open_capture(*file_, "/dev/full"));
    const bytes frame(200, 0x11);
    // Enough to fill the buffer several times over.
    for (int i = 0; i < 2000; ++i)
        capture_frame(*file_, frame.data(), static_cast<int>(frame.size()), 1000 + i);
    EXPECT_EQ(file_->fd, -1);
    close_capture(*file_);
    EXPECT_EQ(caught.text(),
              "kortel: cannot write capture file /dev/full: No space left on device\n");
}

TEST_F(capture_test, a_full_disk_met_only_at_close_is_said)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    stderr_capture caught;
    ASSERT_TRUE(open_capture(*file_, "/dev/full"));
    capture_frame(*file_, request.data(), static_cast<int>(request.size()), 1000);
    close_capture(*file_);
    EXPECT_EQ(file_->fd, -1);
    EXPECT_EQ(caught.text(),
              "kortel: cannot write capture file /dev/full: No space left on device\n");
}

} // namespace
