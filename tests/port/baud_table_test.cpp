/*
 * Checks how an integer baud rate becomes a termios speed code, and what is written to stderr on
 * the way. Rates of the table convert silently; the others tried give B115200 and one line naming
 * the rate.
 */
#include "port/baud_table.h"

#include <gtest/gtest.h>

#include <climits>

TEST(SpeedCodes, EveryRateOfTheTable)
{
    const struct {
        int baud;
        speed_t code;
    } cases[] = {
        {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
    };
    for (const auto& c : cases) {
        // Capture starts and ends within each row, so any output belongs to that rate alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(baud_to_speed(c.baud), c.code) << c.baud;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.baud;
    }
}

TEST(SpeedCodes, OtherRatesRunAt115200AndAreReported)
{
    // The negative rows pin signed printing, down to INT_MIN.
    const struct {
        int baud;
        const char* message;
    } cases[] = {
        {300, "Unsupported baud rate: 300\n"},
        {0, "Unsupported baud rate: 0\n"},
        {-9600, "Unsupported baud rate: -9600\n"},
        {230400, "Unsupported baud rate: 230400\n"},
        {INT_MIN, "Unsupported baud rate: -2147483648\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(baud_to_speed(c.baud), B115200) << c.baud;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}
