// What the run says on standard error about itself.

#include "report/run_messages.h"

#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <string>

// The port is printed as given when it is plain text, but a control byte in it must come out as
// visible characters.
TEST(run_messages_test, units_answering_alike_said_in_one_line_that_names_the_port_escaped)
{
    standard_output out{false};
    stderr_capture capture;
    say_unit_identifier_ignored(out, "tcp://10.0.0.9:502", 247, false);
    // The byte 0x1B starts a terminal control sequence. The message must show it as the four
    // characters \x1B, so that a port name cannot clear the screen it is printed on.
    say_unit_identifier_ignored(out, "tcp://\x1b[2J:502", 2, false);
    EXPECT_EQ(capture.text(),
              "kortel: tcp://10.0.0.9:502 answered every unit alike: probably one device that "
              "ignores the unit identifier\n"
              "kortel: tcp://\\x1B[2J:502 answered every unit alike: probably one device that "
              "ignores the unit identifier\n");
}

TEST(run_messages_test, the_first_line_names_the_framings_swept)
{
    for (const char* framings : {"RTU", "ASCII", "RTU and ASCII", "ASCII and RTU"}) {
        SCOPED_TRACE(framings);
        // Of these values only 10, 20 and the framings text show up in the expected lines; the
        // rest just fill the outline.
        const scan_outline outline{10, 20, 100, 1, 0, false, framings};
        stderr_capture capture;
        say_run_start(outline);
        EXPECT_EQ(capture.text(), std::string("kortel: scanning for Modbus ") + framings
                                      + " slaves (addresses 10-20).\n"
                                        "kortel: use only on ports where Modbus sensors are "
                                        "expected.\n\n");
    }
}
