/*
 * Checks the text that tells a user how far a scan has come: the time left, the tag and header of
 * each line setting, and the single line that covers several ports at once. The time left is
 * tested as plain arithmetic first, and the header tests then see the same numbers as minutes and
 * seconds. Headers measure from a start time on the monotonic clock, so the tests move that start
 * back instead of waiting. The line for several ports is built from a run_progress filled in by
 * hand, and must fit 79 columns however long the port names are.
 */
#include "report/progress.h"

#include "support/stderr_capture.h"
#include "common/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(remaining_seconds_test, worked_values)
{
    // From the second setting on, the time left is elapsed * plan_size / index - elapsed, and the
    // estimate is not used. The product comes before the division: with 10 s spent, 3 of 4 done,
    // 40 / 3 gives 13 and leaves 3, while 4 / 3 first would give 1 and leave 0.
    const struct {
        int index, plan_size, elapsed, eta;
        int expected;
    } cases[] = {
        {0, 8, 0, 197, 197},   // first combination: the estimate itself
        {0, 8, 61, 197, 197},  // ... not reduced by the time spent
        {0, 2, 5, -3, -3},     // ... even when it is negative
        {2, 8, 61, 197, 183},  // 61 * 8 / 2 = 244, less 61
        {3, 4, 10, 197, 3},    // 10 * 4 / 3 = 13.33 truncated to 13, less 10
        {2, 4, 20, 197, 20},   // one combination skipped: 20 * 4 / 2, less 20
        {1, 2, 0, 197, 0},     // nothing measured yet
        {7, 8, 7, 197, 1},     // 7 * 8 / 7 = 8, less 7
        {3, 8, 7, 197, 11},    // 7 * 8 / 3 = 18.67 truncated to 18, less 7
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << ", plan " << c.plan_size
                                        << ", elapsed " << c.elapsed << ", eta " << c.eta);
        EXPECT_EQ(remaining_seconds(c.index, c.plan_size, c.elapsed, c.eta), c.expected);
    }
}

TEST(combination_tag_test, plan_of_one_leaves_all_64_bytes_zero)
{
    char tag[setting_tag_size];
    // The filler makes a byte that the function leaves untouched show up as '#'.
    std::memset(tag, '#', sizeof tag);
    format_setting_tag(0, 1, line_setting{9600, 8, 'N', 1, nullptr}, nullptr, tag);
    for (std::size_t i = 0; i < sizeof tag; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tag[i], '\0');
    }
}

TEST(combination_tag_test, tag_text)
{
    // The index counts from 0 and the tag from 1, so index 1 of 4 reads 2/4. The blank after the
    // bracket belongs to the tag.
    const struct {
        int index, plan_size;
        line_setting line;
        const char* expected;
    } cases[] = {
        {1, 4, {19200, 8, 'N', 1}, "[2/4 19200-8N1] "},
        {0, 2, {9600, 8, 'e', 1}, "[1/2 9600-8e1] "},   // parity as typed
        {7, 8, {115200, 8, 'E', 1}, "[8/8 115200-8E1] "},
        {3, 4, {38400, 7, 'O', 2}, "[4/4 38400-7O2] "},
        {7, 8, {INT_MIN, 8, 'N', 1}, "[8/8 -2147483648-8N1] "}, // the longest: 22 characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        char tag[setting_tag_size];
        std::memset(tag, '#', sizeof tag);
        format_setting_tag(c.index, c.plan_size, c.line, nullptr, tag);
        // This has to stop the test: without a terminator, the comparison below would read past
        // the end of the array.
        ASSERT_NE(std::memchr(tag, '\0', sizeof tag), nullptr) << "tag not terminated";
        EXPECT_STREQ(tag, c.expected);
        // Every byte after the text is zero as well.
        for (std::size_t i = std::strlen(c.expected); i < sizeof tag; ++i)
            EXPECT_EQ(tag[i], '\0') << "byte " << i;
    }
}

TEST(combination_tag_test, longest_tag_is_22_characters)
{
    char tag[setting_tag_size];
    format_setting_tag(7, 8, line_setting{INT_MIN, 8, 'N', 1, nullptr}, nullptr, tag);
    // "[8/8 " takes 5 characters, the lowest int 11, "-8N1" 4 and "] " 2, which makes 22.
    EXPECT_EQ(std::strlen(tag), 22u);
}

// Gives what one header writes to standard error. A null port leaves out the " on ..." part.
// Without in_hours the minutes run on past 59, so 6000 s reads 100:00.
std::string header_output(int index, int plan_size, const line_setting& line,
                          std::uint64_t port_start_ms, int eta, const char* port = nullptr,
                          bool in_hours = false)
{
    stderr_capture capture;
    print_setting_header(index, plan_size, line, port, port_start_ms, eta, in_hours);
    return capture.text();
}

TEST(combination_header_test, fresh_port_shows_no_elapsed_time)
{
    // A negative estimate is shown as 00:00, although remaining_seconds passes it on as it is. In
    // the last case the setting is the second one and no time has been measured, so 0 is left
    // whatever the estimate of 197 says.
    const struct {
        int index, plan_size;
        line_setting line;
        int eta;
        const char* expected;
    } cases[] = {
        {0, 8, {9600, 8, 'N', 1}, 197, "\n[1/8] 9600-8N1  (00:00 elapsed, ~03:17 remaining)\n"},
        {0, 2, {300, 8, 'E', 1}, 49, "\n[1/2] 300-8E1  (00:00 elapsed, ~00:49 remaining)\n"},
        {0, 4, {9600, 7, 'e', 1}, 24, "\n[1/4] 9600-7e1  (00:00 elapsed, ~00:24 remaining)\n"},
        {0, 8, {9600, 8, 'N', 1}, -9, "\n[1/8] 9600-8N1  (00:00 elapsed, ~00:00 remaining)\n"},
        {0, 8, {9600, 8, 'N', 1}, 6000, "\n[1/8] 9600-8N1  (00:00 elapsed, ~100:00 remaining)\n"},
        {1, 4, {19200, 8, 'N', 1}, 197, "\n[2/4] 19200-8N1  (00:00 elapsed, ~00:00 remaining)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The clock is read anew for each case, so that the elapsed time stays below one second
        // and prints as 00:00.
        EXPECT_EQ(header_output(c.index, c.plan_size, c.line, now_ms(), c.eta), c.expected);
    }
}

TEST(combination_header_test, a_port_swept_with_others_is_named_escaped)
{
    EXPECT_EQ(header_output(1, 4, {19200, 8, 'N', 1}, now_ms(), 197, "/dev/ttyUSB1"),
              "\n[2/4] 19200-8N1 on /dev/ttyUSB1  (00:00 elapsed, ~00:00 remaining)\n");
    // The escape byte is printed as the four characters \x1B, so a path cannot make the terminal
    // clear its screen.
    EXPECT_EQ(header_output(0, 2, {9600, 8, 'E', 1}, now_ms(), 5, "/tmp/\x1b[2J"),
              "\n[1/2] 9600-8E1 on /tmp/\\x1B[2J  (00:00 elapsed, ~00:05 remaining)\n");
}

TEST(combination_header_test, listening_shows_an_hour_or_more_with_its_hour)
{
    // 32 settings of an hour each: the estimate is 32 hours.
    EXPECT_EQ(header_output(0, 32, line_setting{9600, 8, 'N', 1, nullptr}, now_ms(), 32 * 3600,
                            nullptr, true),
              "\n[1/32] 9600-8N1  (00:00 elapsed, ~32:00:00 remaining)\n");
    // One second below the hour the form stays minutes and seconds, even with in_hours set.
    EXPECT_EQ(header_output(0, 2, line_setting{9600, 8, 'N', 1, nullptr}, now_ms(), 3599, nullptr,
                            true),
              "\n[1/2] 9600-8N1  (00:00 elapsed, ~59:59 remaining)\n");
    const std::uint64_t now = now_ms();
    // The times are unsigned, so going back further than the clock has run would wrap to a huge
    // start time.
    if (now < 3661000)
        GTEST_SKIP() << "monotonic clock too young to go back an hour";
    // 3661 s spent on the first of two settings projects to 7322 s in all, leaving 3661 s, or
    // 1:01:01. The estimate of 7200 plays no part after the first setting.
    EXPECT_EQ(header_output(1, 2, line_setting{9600, 8, 'N', 1, nullptr}, now - 3661000, 7200,
                            nullptr, true),
              "\n[2/2] 9600-8N1  (1:01:01 elapsed, ~1:01:01 remaining)\n");
}

TEST(combination_header_test, elapsed_time_counts_from_the_port_start)
{
    const std::uint64_t now = now_ms();
    if (now < 61000)
        GTEST_SKIP() << "monotonic clock too young to go back 61 s";
    // Third combination of a total scan after 61 s on this port.
    EXPECT_EQ(header_output(2, 8, line_setting{19200, 8, 'N', 1, nullptr}, now - 61000, 197),
              "\n[3/8] 19200-8N1  (01:01 elapsed, ~03:03 remaining)\n");
    // The first combination shows the estimate whatever the time spent.
    EXPECT_EQ(header_output(0, 8, line_setting{9600, 8, 'N', 1, nullptr}, now_ms() - 61000, 197),
              "\n[1/8] 9600-8N1  (01:01 elapsed, ~03:17 remaining)\n");
}

// The run's progress with several ports at once, for ports at `positions`
// (0: not running) with `done` of them done.
std::string run_line(const std::vector<const char*>& ports, const std::vector<int>& positions,
                     int done)
{
    // The object is static and outlives the call, so begin_run_progress must run first each time,
    // before the positions of this call are filled in.
    static run_progress progress;
    begin_run_progress(progress, ports.data(), static_cast<int>(ports.size()), true);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        progress.position[i] = positions[i];
        progress.count[i] = 247;
    }
    progress.ports_done = done;
    // Far larger than the line may be, so that any shortening seen comes from the 79-column limit
    // and not from the size of this buffer.
    char line[1024];
    format_run_progress(progress, line, sizeof line);
    return line;
}

std::string padded(const std::string& text)
{
    // A failure here does not stop the function, which is why the next line caps the length: 79
    // minus a longer one would wrap to an enormous count of blanks.
    EXPECT_LE(text.size(), 79u);
    return "\r" + text + std::string(79 - std::min<std::size_t>(text.size(), 79), ' ');
}

TEST(run_progress_test, ports_are_named_by_path_shortened_to_fit)
{
    const std::vector<const char*> two = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    EXPECT_EQ(run_line(two, {17, 200}, 0),
              padded("0/2 port(s) done; /dev/ttyUSB0 17/247, /dev/ttyUSB1 200/247"));
    // A port done is counted and no longer named.
    EXPECT_EQ(run_line(two, {0, 200}, 1), padded("1/2 port(s) done; /dev/ttyUSB1 200/247"));
    EXPECT_EQ(run_line(two, {0, 0}, 2), padded("2/2 port(s) done"));
    // Too long whole: each path's last part.
    const std::vector<const char*> three = {"/dev/ttyUSB0", "/dev/ttyUSB1", "tcp://10.0.0.7:502"};
    // With whole paths this line would take 82 columns. Without the folders it takes 72, and the
    // gateway's address stays whole.
    EXPECT_EQ(run_line(three, {1, 2, 4}, 0),
              padded("0/3 port(s) done; ttyUSB0 1/247, ttyUSB1 2/247, tcp://10.0.0.7:502 4/247"));
    // Still too long: the ending every name shares goes, and what is left
    // keeps its end, which tells the ports apart.
    const std::vector<const char*> by_id = {
        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0",
        "/dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0"};
    // Each name is cut to 12 characters, two dots and its last ten. The line then comes to exactly
    // 79 columns: 18 for the count, three times 19 for the ports and 4 for the separators.
    EXPECT_EQ(run_line(by_id, {10, 20, 30}, 0),
              padded("0/3 port(s) done; ..T_A50285BI 10/247, ..T_A6008isP 20/247, "
                     "..Controller 30/247"));
}

TEST(run_progress_test, ports_that_differ_only_in_their_folder_keep_it)
{
    const std::vector<const char*> ports = {"/tmp/kortel-sim-oukfb0s_/ttySIM",
                                            "/tmp/kortel-sim-dngmey54/ttySIM"};
    // The last part, ttySIM, is the same for both and would not tell them apart. It is dropped as
    // the shared ending, and the end of the folder's name is shown.
    EXPECT_EQ(run_line(ports, {6, 16}, 0),
              padded("0/2 port(s) done; ..m-oukfb0s_ 6/247, ..m-dngmey54 16/247"));
}

TEST(run_progress_test, a_line_that_cannot_fit_is_cut_and_says_so)
{
    // Even at 12 characters a name, 32 ports need several hundred columns, so shortening the names
    // cannot be enough.
    std::vector<const char*> many(32, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI");
    std::vector<int> positions(32, 100);
    const std::string line = run_line(many, positions, 0);
    // The carriage return and 79 columns, the dots that mark the cut included.
    EXPECT_EQ(line.size(), 80u);
    EXPECT_EQ(line.substr(line.size() - 3), "...");
    EXPECT_EQ(line.substr(0, 19), "\r0/32 port(s) done;");
}

TEST(run_progress_test, a_path_is_escaped)
{
    const std::vector<const char*> ports = {"/tmp/a\x1b]0;x\x07", "/tmp/b"};
    // The width is counted after escaping: each control byte takes four columns, and the padding
    // is shorter by that much.
    EXPECT_EQ(run_line(ports, {1, 2}, 0),
              padded("0/2 port(s) done; /tmp/a\\x1B]0;x\\x07 1/247, /tmp/b 2/247"));
}

} // namespace
