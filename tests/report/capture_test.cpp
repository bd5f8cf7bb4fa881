// The capture file read back by the pcapng format's own definition
// (support/pcapng_file.h): a section header, an interface per port named
// by its path, an enhanced packet block per frame on its port's interface.
// Also what a reader that stalls does to it: nothing blocks, frames that
// find the buffer full are dropped and counted.

#include "report/capture.h"

#include "support/pcapng_file.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t section_header_type = 0x0A0D0D0A;
constexpr std::uint32_t interface_type = 1;
constexpr std::uint32_t packet_type = 6;

std::int64_t wall_now_us()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::int64_t monotonic_now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::size_t padded(std::size_t length)
{
    return (length + 3) & ~std::size_t{3};
}

// The sizes the pcapng definition gives: a section header without options
// is 28 bytes; an interface with only if_name and the end of options
// 20 + 4 + the name padded + 4; an enhanced packet without options 32 +
// the bytes padded.
std::size_t interface_size(const std::string& name)
{
    return 28 + padded(name.size());
}

std::size_t packet_size(std::size_t kept)
{
    return 32 + padded(kept);
}

class capture_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kortel-capture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/bus.pcapng";
        file_ = std::make_unique<capture_file>();
    }

    void TearDown() override
    {
        for (const std::string& made : made_)
            unlink(made.c_str());
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    bytes file_bytes() const { return read_whole_file(path_); }

    void capture(int port, const bytes& frame, std::int64_t at_us)
    {
        capture_frame(*file_, port, frame.data(), static_cast<int>(frame.size()), at_us);
    }

    std::string made(const std::string& name)
    {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }

    std::string dir_;
    std::string path_;
    std::vector<std::string> made_;
    // 64 KiB: kept off the test's stack.
    std::unique_ptr<capture_file> file_;
};

const bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
const bytes reply = {0x01, 0x03, 0x02, 0x00, 0x05, 0x78, 0x47};
const bytes stray = {0xFF};

const char* const one_port[] = {"/dev/ttyUSB0"};

TEST_F(capture_test, a_section_an_interface_per_port_and_each_frame_on_its_port)
{
    const std::int64_t wall_before = wall_now_us();
    const char* const ports[] = {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_a-if00-port0"};
    ASSERT_TRUE(open_capture(*file_, path_.c_str(), ports, 2, false));
    EXPECT_GE(file_->fd, 0);
    // Monotonic times picked so that the microseconds carry into the next
    // second between two records, whatever the offset to the wall clock.
    const std::int64_t base = 5000000000;
    capture(0, request, base);
    capture(1, stray, base + 999999);
    capture(0, reply, base + 1000001);
    close_capture(*file_);
    EXPECT_EQ(file_->fd, -1);
    EXPECT_EQ(file_->dropped, 0);

    const bytes file = file_bytes();
    ASSERT_EQ(file.size(), 28 + interface_size(ports[0]) + interface_size(ports[1])
                               + packet_size(request.size()) + packet_size(stray.size())
                               + packet_size(reply.size()));
    const pcapng_contents p = parse_pcapng(file);
    ASSERT_TRUE(p.whole);
    EXPECT_EQ(p.block_types, (std::vector<std::uint32_t>{section_header_type, interface_type,
                                                         interface_type, packet_type, packet_type,
                                                         packet_type}));
    EXPECT_EQ(p.byte_order_magic, 0x1A2B3C4Du); // this machine's order
    EXPECT_EQ(p.version_major, 1);
    EXPECT_EQ(p.version_minor, 0);
    EXPECT_EQ(p.section_length, -1); // not given
    ASSERT_EQ(p.interfaces.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(p.interfaces[i].linktype, 147); // LINKTYPE_USER0
        EXPECT_EQ(p.interfaces[i].name, ports[i]);
        EXPECT_GE(p.interfaces[i].snaplen, 256u); // the longest RTU frame whole
    }
    ASSERT_EQ(p.records.size(), 3u);
    const bytes* sent[] = {&request, &stray, &reply};
    const std::uint32_t on[] = {0, 1, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.records[i].interface, on[i]);
        EXPECT_EQ(p.records[i].data, *sent[i]);
        EXPECT_EQ(p.records[i].kept_length, sent[i]->size());
        EXPECT_EQ(p.records[i].wire_length, sent[i]->size());
    }
    // The records keep the monotonic clock's spacing to the microsecond.
    EXPECT_EQ(pcapng_record_us(p.records[1]) - pcapng_record_us(p.records[0]), 999999);
    EXPECT_EQ(pcapng_record_us(p.records[2]) - pcapng_record_us(p.records[0]), 1000001);
    // And the wall clock's time: a frame at the monotonic "now" is stamped
    // with the time of day.
    ASSERT_TRUE(open_capture(*file_, path_.c_str(), one_port, 1, false));
    capture(0, reply, monotonic_now_us());
    close_capture(*file_);
    const std::int64_t wall_after = wall_now_us();
    const pcapng_contents again = parse_pcapng(file_bytes());
    ASSERT_EQ(again.records.size(), 1u); // the file was truncated at open
    ASSERT_EQ(again.interfaces.size(), 1u);
    EXPECT_GE(pcapng_record_us(again.records[0]), wall_before - 1000);
    EXPECT_LE(pcapng_record_us(again.records[0]), wall_after + 1000);
}

TEST_F(capture_test, a_run_in_ascii_has_a_second_interface_per_port_for_the_characters)
{
    const char* const ports[] = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    ASSERT_TRUE(open_capture(*file_, path_.c_str(), ports, 2, true));
    // The RTU interfaces first, as in a run without ASCII, then one per port
    // for its characters.
    EXPECT_EQ(capture_interface(*file_, 0, line_framing::rtu), 0);
    EXPECT_EQ(capture_interface(*file_, 1, line_framing::rtu), 1);
    EXPECT_EQ(capture_interface(*file_, 0, line_framing::ascii), 2);
    EXPECT_EQ(capture_interface(*file_, 1, line_framing::ascii), 3);
    const std::string request_text = ":010300000001FB\r\n";
    const std::string reply_text = ":07030204D21E\r\n";
    const std::string noise_text = "$GPGGA,1*47\r\n";
    const auto characters = [](const std::string& text) { return bytes(text.begin(), text.end()); };
    const std::int64_t base = 6000000000;
    capture(capture_interface(*file_, 1, line_framing::ascii), characters(request_text), base);
    capture(capture_interface(*file_, 1, line_framing::ascii), characters(noise_text), base + 10);
    capture(capture_interface(*file_, 1, line_framing::ascii), characters(reply_text), base + 20);
    capture(capture_interface(*file_, 0, line_framing::rtu), request, base + 30);
    close_capture(*file_);

    const bytes file = file_bytes();
    ASSERT_EQ(file.size(), 28 + 2 * interface_size(ports[0]) + 2 * interface_size(ports[1])
                               + packet_size(request_text.size()) + packet_size(noise_text.size())
                               + packet_size(reply_text.size()) + packet_size(request.size()));
    const pcapng_contents p = parse_pcapng(file);
    ASSERT_TRUE(p.whole);
    ASSERT_EQ(p.interfaces.size(), 4u);
    const std::uint16_t link_types[] = {147, 147, 148, 148}; // LINKTYPE_USER0, LINKTYPE_USER1
    const char* const names[] = {ports[0], ports[1], ports[0], ports[1]};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.interfaces[i].linktype, link_types[i]);
        EXPECT_EQ(p.interfaces[i].name, names[i]);
        EXPECT_GE(p.interfaces[i].snaplen, 513u); // the longest ASCII frame whole
    }
    ASSERT_EQ(p.records.size(), 4u);
    const bytes sent[] = {characters(request_text), characters(noise_text), characters(reply_text),
                          request};
    const std::uint32_t on[] = {3, 3, 3, 0};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.records[i].interface, on[i]);
        EXPECT_EQ(p.records[i].data, sent[i]);
        EXPECT_EQ(p.records[i].wire_length, sent[i].size());
    }
}

TEST_F(capture_test, a_run_without_ascii_has_no_ascii_interface)
{
    const char* const ports[] = {"a", "b"};
    ASSERT_TRUE(open_capture(*file_, path_.c_str(), ports, 2, false));
    EXPECT_EQ(capture_interface(*file_, 1, line_framing::rtu), 1);
    EXPECT_EQ(capture_interface(*file_, 0, line_framing::ascii), -1);
    // A record for no interface is left out.
    capture(capture_interface(*file_, 0, line_framing::ascii), request, 1000);
    capture(2, request, 1000);
    capture(1, reply, 2000);
    close_capture(*file_);
    const pcapng_contents p = parse_pcapng(file_bytes());
    ASSERT_TRUE(p.whole);
    ASSERT_EQ(p.interfaces.size(), 2u);
    EXPECT_EQ(p.interfaces[0].linktype, 147);
    EXPECT_EQ(p.interfaces[1].linktype, 147);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].interface, 1u);
    EXPECT_EQ(p.records[0].data, reply);
}

TEST_F(capture_test, more_than_a_buffer_of_records_keeps_every_record_in_order)
{
    ASSERT_TRUE(open_capture(*file_, path_.c_str(), one_port, 1, false));
    // Records of varying sizes, so that buffer boundaries fall anywhere;
    // several buffers' worth in all.
    constexpr int count = 12000;
    std::size_t total = 28 + interface_size(one_port[0]);
    for (int i = 0; i < count; ++i) {
        bytes frame(static_cast<std::size_t>(1 + i % 23));
        for (std::size_t k = 0; k < frame.size(); ++k)
            frame[k] = static_cast<std::uint8_t>(i * 7 + static_cast<int>(k));
        frame[0] = static_cast<std::uint8_t>(i & 0xFF);
        capture(0, frame, 1000000 + i * 250);
        total += packet_size(frame.size());
    }
    ASSERT_GT(total, 3u * capture_buffer_size);
    close_capture(*file_);
    EXPECT_EQ(file_->dropped, 0); // a regular file takes everything
    const bytes file = file_bytes();
    ASSERT_EQ(file.size(), total);
    const pcapng_contents p = parse_pcapng(file);
    ASSERT_TRUE(p.whole);
    ASSERT_EQ(p.records.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const pcapng_record& r = p.records[static_cast<std::size_t>(i)];
        bytes frame(static_cast<std::size_t>(1 + i % 23));
        for (std::size_t k = 0; k < frame.size(); ++k)
            frame[k] = static_cast<std::uint8_t>(i * 7 + static_cast<int>(k));
        frame[0] = static_cast<std::uint8_t>(i & 0xFF);
        ASSERT_EQ(r.data, frame) << "record " << i;
        ASSERT_EQ(r.wire_length, frame.size()) << "record " << i;
        ASSERT_EQ(pcapng_record_us(r) - pcapng_record_us(p.records[0]),
                  static_cast<std::int64_t>(i) * 250)
            << "record " << i;
    }
}

TEST_F(capture_test, a_frame_longer_than_the_snapshot_length_is_cut_and_says_its_length)
{
    ASSERT_TRUE(open_capture(*file_, path_.c_str(), one_port, 1, false));
    const bytes frame(70000, 0x5A);
    capture(0, frame, 1000000);
    capture(0, reply, 1000100);
    close_capture(*file_);
    const pcapng_contents p = parse_pcapng(file_bytes());
    ASSERT_TRUE(p.whole);
    ASSERT_EQ(p.records.size(), 2u);
    ASSERT_EQ(p.interfaces.size(), 1u);
    EXPECT_EQ(p.records[0].kept_length, p.interfaces[0].snaplen);
    EXPECT_EQ(p.records[0].data, bytes(p.interfaces[0].snaplen, 0x5A));
    EXPECT_EQ(p.records[0].wire_length, 70000u);
    EXPECT_EQ(p.records[1].data, reply);
}

TEST_F(capture_test, the_times_in_the_file_never_go_back)
{
    // Ports swept at once hand their frames over when their exchanges end:
    // a frame that came earlier may follow one that came later. It is
    // stamped with the later one's time, and the file stays in order.
    const char* const ports[] = {"a", "b"};
    ASSERT_TRUE(open_capture(*file_, path_.c_str(), ports, 2, false));
    const std::int64_t base = 7000000000;
    capture(0, request, base + 500);
    capture(1, request, base + 200); // came before, handed over after
    capture(1, reply, base + 300);
    capture(0, reply, base + 900);
    close_capture(*file_);
    const pcapng_contents p = parse_pcapng(file_bytes());
    ASSERT_EQ(p.records.size(), 4u);
    const std::int64_t first = pcapng_record_us(p.records[0]);
    EXPECT_EQ(pcapng_record_us(p.records[1]) - first, 0);
    EXPECT_EQ(pcapng_record_us(p.records[2]) - first, 0);
    EXPECT_EQ(pcapng_record_us(p.records[3]) - first, 400);
}

TEST_F(capture_test, threads_capturing_at_once_leave_the_times_in_order)
{
    const char* const ports[] = {"a", "b"};
    ASSERT_TRUE(open_capture(*file_, path_.c_str(), ports, 2, false));
    constexpr int per_thread = 20000;
    auto capture_many = [this](int port) {
        for (int i = 0; i < per_thread; ++i)
            capture(port, request, monotonic_now_us());
    };
    std::thread other(capture_many, 1);
    capture_many(0);
    other.join();
    close_capture(*file_);
    const pcapng_contents p = parse_pcapng(file_bytes());
    ASSERT_TRUE(p.whole);
    ASSERT_EQ(p.records.size(), 2u * per_thread);
    int on_second = 0;
    for (std::size_t i = 1; i < p.records.size(); ++i) {
        ASSERT_GE(pcapng_record_us(p.records[i]), pcapng_record_us(p.records[i - 1]))
            << "record " << i;
        on_second += p.records[i].interface == 1 ? 1 : 0;
    }
    EXPECT_GE(on_second, per_thread - 1);
}

TEST_F(capture_test, no_capture_asked_for_writes_nothing_and_closes_safely)
{
    ASSERT_TRUE(open_capture(*file_, nullptr, one_port, 1, false));
    EXPECT_EQ(file_->fd, -1);
    capture(0, request, 1000);
    close_capture(*file_);
    close_capture(*file_);
    EXPECT_EQ(file_->fd, -1);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(capture_test, a_file_that_cannot_be_created_is_said_with_its_path_escaped)
{
    const std::string missing = dir_ + "/no such dir/\x1b[2Jbus.pcap";
    stderr_capture caught;
    EXPECT_FALSE(open_capture(*file_, missing.c_str(), one_port, 1, false));
    EXPECT_EQ(caught.text(), "kortel: cannot create capture file " + dir_
                                 + "/no such dir/\\x1B[2Jbus.pcap: No such file or directory\n");
    EXPECT_EQ(file_->fd, -1);
    close_capture(*file_);
}

TEST_F(capture_test, a_symbolic_link_is_refused_and_its_target_left_alone)
{
    const std::string target = made("precious");
    {
        std::FILE* f = std::fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("keep me", f);
        std::fclose(f);
    }
    const std::string to_file = made("to-file.pcapng");
    ASSERT_EQ(symlink(target.c_str(), to_file.c_str()), 0);
    // A link to nothing would have its target made.
    const std::string nowhere = made("nowhere");
    const std::string to_nothing = made("to-nothing.pcapng");
    ASSERT_EQ(symlink(nowhere.c_str(), to_nothing.c_str()), 0);
    for (const std::string& link : {to_file, to_nothing}) {
        SCOPED_TRACE(link);
        stderr_capture caught;
        EXPECT_FALSE(open_capture(*file_, link.c_str(), one_port, 1, false));
        EXPECT_EQ(caught.text(),
                  "kortel: refusing capture file " + link + ": it is a symbolic link\n");
        EXPECT_EQ(file_->fd, -1);
    }
    EXPECT_EQ(read_whole_file(target), (bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
}

TEST_F(capture_test, a_full_disk_is_said_once_and_capturing_stops)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full here";
    stderr_capture caught;
    ASSERT_TRUE(open_capture(*file_, "/dev/full", one_port, 1, false));
    const bytes frame(200, 0x11);
    // Enough to fill the buffer several times over.
    for (int i = 0; i < 2000; ++i)
        capture(0, frame, 1000 + i);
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
    ASSERT_TRUE(open_capture(*file_, "/dev/full", one_port, 1, false));
    capture(0, request, 1000);
    close_capture(*file_);
    EXPECT_EQ(file_->fd, -1);
    EXPECT_EQ(caught.text(),
              "kortel: cannot write capture file /dev/full: No space left on device\n");
}

// A named pipe whose reader is this test, and reads only when told.
class capture_to_a_pipe : public capture_test {
protected:
    void SetUp() override
    {
        capture_test::SetUp();
        fifo_ = made("live");
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader_, 0);
        // The least a pipe holds, a page: the buffer is what fills.
        fcntl(reader_, F_SETPIPE_SZ, 4096);
    }

    void TearDown() override
    {
        close(reader_);
        capture_test::TearDown();
    }

    // Everything the pipe holds now.
    void read_available(bytes& into) const
    {
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t got = read(reader_, chunk, sizeof chunk);
            if (got <= 0)
                return;
            into.insert(into.end(), chunk, chunk + got);
        }
    }

    std::string fifo_;
    int reader_ = -1;
};

TEST_F(capture_to_a_pipe, each_frame_reaches_the_reader_at_once)
{
    ASSERT_TRUE(open_capture(*file_, fifo_.c_str(), one_port, 1, false));
    capture(0, request, 1000);
    bytes got;
    read_available(got);
    pcapng_contents p = parse_pcapng(got);
    EXPECT_TRUE(p.whole);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].data, request);
    capture(0, reply, 2000);
    read_available(got);
    p = parse_pcapng(got);
    EXPECT_TRUE(p.whole);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[1].data, reply);
    close_capture(*file_);
    EXPECT_EQ(file_->dropped, 0);
}

TEST_F(capture_to_a_pipe, a_reader_that_stalls_never_holds_the_run_and_what_it_lost_is_counted)
{
    stderr_capture caught;
    ASSERT_TRUE(open_capture(*file_, fifo_.c_str(), one_port, 1, false));
    // Many times what the pipe and the buffer hold; every call returns at
    // once (one that waited for the reader would never return).
    const bytes frame(200, 0x3C);
    constexpr int count = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        capture(0, frame, 1000 + i);
    const int dropped_before_close = file_->dropped;
    EXPECT_GT(dropped_before_close, 0);
    // The buffer's last bytes are waited for a short while at the end,
    // then given up: the reader is still stalled.
    close_capture(*file_);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GT(file_->dropped, dropped_before_close);
    EXPECT_EQ(caught.text(), ""); // a slow reader is no failure to write
    // What reached the pipe is the file's beginning: the header, then
    // whole records, the last of them perhaps cut. Each frame is either
    // there whole or counted.
    bytes got;
    read_available(got);
    const pcapng_contents p = parse_pcapng(got);
    ASSERT_EQ(p.interfaces.size(), 1u);
    ASSERT_GT(p.records.size(), 0u);
    for (const pcapng_record& r : p.records)
        ASSERT_EQ(r.data, frame);
    EXPECT_EQ(static_cast<int>(p.records.size()) + file_->dropped, count);
}

TEST_F(capture_to_a_pipe, a_reader_that_goes_away_is_said_once_and_capturing_stops)
{
    // As the program does (common/signals.h): a closed pipe shows as EPIPE.
    const sighandler_t was = signal(SIGPIPE, SIG_IGN);
    stderr_capture caught;
    ASSERT_TRUE(open_capture(*file_, fifo_.c_str(), one_port, 1, false));
    capture(0, request, 1000);
    close(reader_);
    reader_ = open("/dev/null", O_RDONLY | O_CLOEXEC); // for TearDown
    for (int i = 0; i < 10; ++i)
        capture(0, reply, 2000 + i);
    EXPECT_EQ(file_->fd, -1);
    close_capture(*file_);
    EXPECT_EQ(file_->dropped, 0);
    EXPECT_EQ(caught.text(), "kortel: cannot write capture file " + fifo_ + ": Broken pipe\n");
    signal(SIGPIPE, was);
}

TEST_F(capture_to_a_pipe, a_reader_that_catches_up_gets_the_frames_in_order)
{
    ASSERT_TRUE(open_capture(*file_, fifo_.c_str(), one_port, 1, false));
    // Less than the buffer holds: the reader stalls, then reads.
    constexpr int count = 600;
    for (int i = 0; i < count; ++i) {
        const bytes frame(60, static_cast<std::uint8_t>(i));
        capture(0, frame, 1000 + i);
    }
    EXPECT_EQ(file_->dropped, 0);
    bytes got;
    read_available(got);
    // The next frame takes the reader's room for what was held; the end
    // writes out the rest.
    capture(0, reply, 5000);
    std::thread drain([&] {
        for (int i = 0; i < 5000 && parse_pcapng(got).records.size() < count + 1; ++i) {
            const std::size_t before = got.size();
            read_available(got);
            if (got.size() == before)
                usleep(1000);
        }
    });
    close_capture(*file_);
    drain.join();
    EXPECT_EQ(file_->dropped, 0);
    const pcapng_contents p = parse_pcapng(got);
    EXPECT_TRUE(p.whole);
    ASSERT_EQ(p.records.size(), static_cast<std::size_t>(count + 1));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(p.records[static_cast<std::size_t>(i)].data,
                  bytes(60, static_cast<std::uint8_t>(i)))
            << "record " << i;
    EXPECT_EQ(p.records[count].data, reply);
}

} // namespace
