#include "listen/listener.h"

#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* const port_path = "/dev/ttyUSB3";
const line_setting port_line{19200, 7, 'e', 2, nullptr};

const std::string opening_lines =
    "kortel: 3 consecutive write errors on /dev/ttyUSB3 at 19200-7e2\n"
    "kortel: port may be occupied by another device.\n"
    "kortel: listening for incoming data (500ms)...\n";
const std::string no_data_line = "kortel: no incoming data (wrong baud rate or hardware issue).\n";

// A pseudo-terminal pair: the listener reads the slave side, set raw like a
// serial port; the test plays the device by writing on the master side.
class listener_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        const char* name = ptsname(master_);
        ASSERT_NE(name, nullptr);
        slave_ = open(name, O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        termios raw{};
        ASSERT_EQ(tcgetattr(slave_, &raw), 0);
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
    }

    void TearDown() override
    {
        if (slave_ >= 0)
            close(slave_);
        close_master();
    }

    void close_master()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

    void send(const std::vector<std::uint8_t>& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // Runs the listener with standard error captured; returns what it printed
    // and how long it took.
    std::string listen(milliseconds& took)
    {
        stderr_capture capture;
        const auto start = steady_clock::now();
        port listened;
        listened.fd = slave_;
        listened.path = port_path;
        heard_anything = busy_line_listener(listened, port_line, heard);
        took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
        return capture.text();
    }

    int master_ = -1;
    int slave_ = -1;
    // What the listener returned.
    bool heard_anything = false;
    traffic_kind heard = traffic_kind::binary_data;
};

std::vector<std::uint8_t> bytes_of(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST_F(listener_test, silent_line_listens_for_500_ms_and_says_no_data)
{
    milliseconds took{};
    const std::string printed = listen(took);
    EXPECT_EQ(printed, opening_lines + no_data_line);
    EXPECT_FALSE(heard_anything);
    EXPECT_GE(took.count(), 450);
    EXPECT_LT(took.count(), 1000); // a late wake on a loaded machine allowed for
}

TEST_F(listener_test, full_buffer_ends_the_window_and_only_256_bytes_are_classified)
{
    // 180 text bytes of the first 256 make 70 percent: text. Had the 44 bytes
    // after them been read too, 180 of 300 would be binary.
    // Filled in place rather than grown with resize(): gcc 12 at -O2 sees
    // the reallocation's move as a read past the 180 bytes (-Warray-bounds
    // inside libstdc++) and would fail a -Werror build.
    std::vector<std::uint8_t> burst(300, 0x01);
    std::fill_n(burst.begin(), 180, std::uint8_t{'x'});
    std::thread device([&] {
        std::this_thread::sleep_for(milliseconds(30));
        send(burst);
    });
    milliseconds took{};
    const std::string printed = listen(took);
    device.join();
    EXPECT_EQ(printed, opening_lines + "kortel: detected: unknown text protocol\n");
    EXPECT_LT(took.count(), 450); // short of the window
}

TEST_F(listener_test, trickling_sender_does_not_extend_the_window)
{
    // The first byte is on the line before the window opens: a machine too
    // busy to start the device's thread in time must not make this a test
    // of a silent line.
    send(bytes_of("x"));
    std::atomic<bool> stop{false};
    std::thread device([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            std::this_thread::sleep_for(milliseconds(50));
            send(bytes_of("x"));
        }
    });
    milliseconds took{};
    const std::string printed = listen(took);
    stop = true;
    device.join();
    EXPECT_EQ(printed, opening_lines + "kortel: detected: unknown text protocol\n");
    // The device trickles for 2 s: a window renewed by its bytes would last
    // that long. A late wake on a loaded machine is allowed for.
    EXPECT_GE(took.count(), 450);
    EXPECT_LT(took.count(), 1500);
}

TEST_F(listener_test, nmea_sentence_is_detected)
{
    std::thread device([&] {
        std::this_thread::sleep_for(milliseconds(50));
        send(bytes_of("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"));
    });
    milliseconds took{};
    const std::string printed = listen(took);
    device.join();
    EXPECT_EQ(printed, opening_lines + "kortel: detected: GPS/NMEA stream\n");
    EXPECT_TRUE(heard_anything);
    EXPECT_EQ(heard, traffic_kind::nmea_stream);
}

TEST_F(listener_test, bytes_waiting_before_the_call_are_heard)
{
    send(bytes_of("+CREG: 0,1\r\n"));
    milliseconds took{};
    const std::string printed = listen(took);
    EXPECT_EQ(printed, opening_lines + "kortel: detected: AT/LTE modem\n");
    EXPECT_TRUE(heard_anything);
    EXPECT_EQ(heard, traffic_kind::at_modem);
}

TEST_F(listener_test, writes_nothing_and_leaves_the_port_open)
{
    send(bytes_of("AT\r\n"));
    milliseconds took{};
    listen(took);
    EXPECT_NE(fcntl(slave_, F_GETFD), -1) << "the listener closed the port";
    ASSERT_EQ(fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK), 0);
    std::uint8_t echoed[16];
    EXPECT_EQ(read(master_, echoed, sizeof echoed), -1) << "the listener wrote to the port";
}

TEST_F(listener_test, hung_up_line_ends_the_window_quietly)
{
    close_master();
    milliseconds took{};
    const std::string printed = listen(took);
    EXPECT_EQ(printed, opening_lines + no_data_line);
    EXPECT_LT(took.count(), 450); // short of the window
}

} // namespace
