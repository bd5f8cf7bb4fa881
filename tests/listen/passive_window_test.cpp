#include "listen/passive_window.h"

#include "modbus/frame_test_support.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <thread>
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
                             heard_handler{remember, this});
    }

    static void remember(void* context, const heard_slave& slave)
    {
        static_cast<passive_window_test*>(context)->heard_.push_back(slave);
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
    std::vector<heard_slave> heard_;
};

TEST_F(passive_window_test, hears_each_slave_once_with_its_answer)
{
    std::thread bus([this] {
        std::this_thread::sleep_for(milliseconds(50));
        for (int poll_round = 0; poll_round < 3; ++poll_round) {
            send(with_crc({0x11, 0x03, 0x00, 0x64, 0x00, 0x02}));
            std::this_thread::sleep_for(milliseconds(3));
            send(with_crc({0x11, 0x03, 0x04, 0x00, 0x05, 0x00, 0x07}));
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
    EXPECT_EQ(heard_[0].address, 0x11);
    EXPECT_EQ(heard_[0].function, 3);
    EXPECT_EQ(heard_[0].start_register, 100);
    EXPECT_EQ(heard_[0].result.outcome, exchange_outcome::answered);
    ASSERT_EQ(heard_[0].result.value_count, 2);
    EXPECT_EQ(heard_[0].result.values[0], 5);
    EXPECT_EQ(heard_[0].result.values[1], 7);
    EXPECT_EQ(heard_[1].address, 9);
    EXPECT_EQ(heard_[1].result.outcome, exchange_outcome::exception_reply);
    EXPECT_EQ(heard_[1].result.exception_code, 2);
    const traffic_tally& tally = window_.pairing.tally;
    EXPECT_EQ(tally.frames, 15);
    EXPECT_EQ(tally.exchanges, 6);
    EXPECT_EQ(tally.asked[5], 3);
    EXPECT_FALSE(tally.answered[5]);
    EXPECT_EQ(window_.stray_bytes, 0);
    EXPECT_FALSE(anything_sent());
}

TEST_F(passive_window_test, the_window_is_not_stretched_by_a_frame_in_progress)
{
    std::thread bus([this] {
        // Half a reply, then nothing: the window ends on time, and the half
        // is no frame.
        std::this_thread::sleep_for(milliseconds(250));
        send(bytes{0x11, 0x03, 0x04, 0x00});
    });
    const auto start = std::chrono::steady_clock::now();
    const window_end end = listen(300);
    const auto took = std::chrono::steady_clock::now() - start;
    bus.join();
    EXPECT_EQ(end, window_end::over);
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(700)); // room for a loaded machine
    EXPECT_TRUE(heard_.empty());
    EXPECT_EQ(window_.pairing.tally.frames, 0);
    EXPECT_EQ(window_.stray_bytes, 4);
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
