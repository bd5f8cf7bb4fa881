#include "listen/passive_window.h"

#include "modbus/frame_test_support.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

const line_setting bus_line{19200, 8, 'N', 1, nullptr};

// The test plays a bus where another master polls: it writes the frames on
// the master side of a pty, the window listens on the other.
class passive_window_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(open_port(listened_, line_.slave_path.c_str(), bus_line), port_opening::opened);
    }

    void TearDown() override { close_port(listened_); }

    void send(const bytes& b) { ASSERT_EQ(write(line_.master_fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    window_end listen(int window_ms)
    {
        return listen_window(window_, listened_, bus_line, window_ms, 100,
                             heard_handler{remember, remember_again, nullptr, this});
    }

    struct heard_kind {
        exchange_kind kind;
        exchange_result answer; // the latest
    };

    static int remember(void* context, const exchange_kind& kind, const exchange_result& answer,
                        bool first_of_slave)
    {
        auto& test = *static_cast<passive_window_test*>(context);
        test.heard_.push_back({kind, answer});
        test.slaves_ += first_of_slave ? 1 : 0;
        return static_cast<int>(test.heard_.size()) - 1;
    }

    static void remember_again(void* context, int tag, const exchange_result& answer)
    {
        auto& test = *static_cast<passive_window_test*>(context);
        test.heard_.at(static_cast<std::size_t>(tag)).answer = answer;
        ++test.again_;
    }

    // Whether the listened side wrote anything to the line.
    bool anything_sent()
    {
        pollfd p{line_.master_fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

    pty_pair line_;
    port listened_;
    passive_window window_{};
    std::vector<heard_kind> heard_;
    int slaves_ = 0;
    int again_ = 0;
};

TEST_F(passive_window_test, hears_each_slave_once_with_its_answer)
{
    std::thread bus([this] {
        std::this_thread::sleep_for(milliseconds(50));
        for (int poll_round = 0; poll_round < 3; ++poll_round) {
            send(with_crc({0x11, 0x03, 0x00, 0x64, 0x00, 0x02}));
            std::this_thread::sleep_for(milliseconds(3));
            send(with_crc({0x11, 0x03, 0x04, 0x00, static_cast<std::uint8_t>(5 + poll_round), 0x00,
                           0x07}));
            std::this_thread::sleep_for(milliseconds(30));
            send(with_crc({0x09, 0x04, 0x00, 0x00, 0x00, 0x01}));
            std::this_thread::sleep_for(milliseconds(3));
            send(with_crc({0x09, 0x84, 0x02}));
            std::this_thread::sleep_for(milliseconds(30));
            send(with_crc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01})); // nobody answers
            std::this_thread::sleep_for(milliseconds(150));
        }
    });
    const window_end end = listen(1000);
    bus.join();
    EXPECT_EQ(end, window_end::over);
    ASSERT_EQ(heard_.size(), 2u);
    EXPECT_EQ(slaves_, 2);
    EXPECT_EQ(heard_[0].kind.address, 0x11);
    EXPECT_EQ(heard_[0].kind.function, 3);
    EXPECT_EQ(heard_[0].kind.span.start, 100);
    // The answer of the last round: the latest.
    EXPECT_EQ(heard_[0].answer.outcome, exchange_outcome::answered);
    ASSERT_EQ(heard_[0].answer.value_count, 2);
    EXPECT_EQ(heard_[0].answer.values[0], 7);
    EXPECT_EQ(heard_[0].answer.values[1], 7);
    EXPECT_EQ(heard_[1].kind.address, 9);
    EXPECT_EQ(heard_[1].answer.outcome, exchange_outcome::exception_reply);
    EXPECT_EQ(heard_[1].answer.exception_code, 2);
    EXPECT_EQ(again_, 4);
    const traffic_tally& tally = window_.pairing.tally;
    EXPECT_EQ(tally.frames, 15);
    EXPECT_EQ(tally.exchanges, 6);
    EXPECT_EQ(tally.asked[5], 3);
    EXPECT_FALSE(tally.answered[5]);
    EXPECT_EQ(window_.bytes_in_no_frame, 0);
    EXPECT_FALSE(anything_sent());
}

TEST_F(passive_window_test, the_window_is_not_stretched_by_a_frame_in_progress)
{
    std::thread bus([this] {
        // Half a reply, then nothing: the window ends on time, and the half
        // is no frame. Sent well before the end, so that a loaded machine
        // that holds this thread up still has it heard in the window.
        std::this_thread::sleep_for(milliseconds(300));
        send(bytes{0x11, 0x03, 0x04, 0x00});
    });
    const auto start = std::chrono::steady_clock::now();
    const window_end end = listen(600);
    const auto took = std::chrono::steady_clock::now() - start;
    bus.join();
    EXPECT_EQ(end, window_end::over);
    EXPECT_GE(took, milliseconds(600));
    EXPECT_LT(took, milliseconds(1000)); // room for a loaded machine
    EXPECT_TRUE(heard_.empty());
    EXPECT_EQ(window_.pairing.tally.frames, 0);
    EXPECT_EQ(window_.bytes_in_no_frame, 4);
}

TEST_F(passive_window_test, bytes_that_keep_coming_after_its_end_do_not_stretch_the_window)
{
    // A line that never falls silent has bytes to read whenever the window
    // looks: here a pipe holding 64 KiB when a window of no length begins.
    // What came is read once, and the window is over.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    const bytes noise(65536, 0x55);
    ASSERT_EQ(write(ends[1], noise.data(), noise.size()), 65536);
    port flooded;
    flooded.fd = ends[0];
    flooded.path = "flooded";
    passive_window window{};
    const window_end end = listen_window(window, flooded, bus_line, 0, 100,
                                         heard_handler{remember, remember_again, nullptr, this});
    int left = 0;
    ASSERT_EQ(ioctl(ends[0], FIONREAD, &left), 0);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(end, window_end::over);
    EXPECT_GT(left, 65536 - 1024);
}

TEST_F(passive_window_test, an_unplugged_adapter_ends_the_window)
{
    std::thread bus([this] {
        std::this_thread::sleep_for(milliseconds(50));
        line_.close_master();
    });
    const auto start = std::chrono::steady_clock::now();
    const window_end end = listen(5000);
    bus.join();
    EXPECT_EQ(end, window_end::port_failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
}

} // namespace
