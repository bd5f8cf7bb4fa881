// What the run says on standard error about itself.

#include "report/run_messages.h"

#include "support/stderr_capture.h"

#include <gtest/gtest.h>

TEST(run_messages_test, units_answering_alike_said_in_one_line_that_names_the_port_escaped)
{
    standard_output out{false};
    stderr_capture capture;
    say_unit_identifier_ignored(out, "tcp://10.0.0.9:502", 247, false);
    say_unit_identifier_ignored(out, "tcp://\x1b[2J:502", 2, false);
    EXPECT_EQ(capture.text(),
              "kortel: tcp://10.0.0.9:502 answered every unit alike: probably one device that "
              "ignores the unit identifier\n"
              "kortel: tcp://\\x1B[2J:502 answered every unit alike: probably one device that "
              "ignores the unit identifier\n");
}
