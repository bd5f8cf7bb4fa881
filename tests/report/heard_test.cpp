// What listening without transmitting says about Modbus ASCII: the run's
// first line names the framings listened for, and a setting in RTU that
// heard ASCII frames says the line speaks ASCII.

#include "report/heard.h"

#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <string>

TEST(heard_test, the_first_line_names_the_framings_listened_for)
{
    const struct {
        const char* framings;
        const char* line;
    } cases[] = {
        {"RTU", "kortel: listening for Modbus RTU traffic without transmitting.\n\n"},
        {"ASCII", "kortel: listening for Modbus ASCII traffic without transmitting.\n\n"},
        {"ASCII and RTU",
         "kortel: listening for Modbus ASCII and RTU traffic without transmitting.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        stderr_capture capture;
        say_listening_run_start(c.framings);
        EXPECT_EQ(capture.text(), c.line);
    }
}

TEST(heard_test, ascii_frames_heard_at_an_rtu_setting_are_said_once_counted)
{
    heard_counts counts{};
    counts.elapsed_ms = 3000;
    counts.frames = 0;
    counts.bytes_in_no_frame = 34;
    counts.ascii_frames = 2;
    const line_setting rtu{9600, 8, 'N', 1, nullptr, line_framing::rtu, false};
    {
        stderr_capture capture;
        say_heard_counts(rtu, nullptr, counts);
        EXPECT_EQ(capture.text(),
                  "kortel: heard at 9600-8N1: 0 frame(s), 0 exchange(s), 0 CRC failure(s), 34 "
                  "byte(s) in no frame\n"
                  "kortel: heard at 9600-8N1: 2 Modbus ASCII frame(s): the line speaks ASCII, "
                  "listen with --framing=ascii\n");
    }
    // At a setting in ASCII the frames are the setting's own.
    counts.ascii_frames = 0;
    counts.frames = 2;
    counts.exchanges = 1;
    counts.bytes_in_no_frame = 0;
    const line_setting ascii{9600, 7, 'E', 1, nullptr, line_framing::ascii, true};
    stderr_capture capture;
    say_heard_counts(ascii, nullptr, counts);
    EXPECT_EQ(capture.text(), "kortel: heard at 9600-7E1-ASCII: 2 frame(s), 1 exchange(s), 0 CRC "
                              "failure(s), 0 byte(s) in no frame\n");
}
