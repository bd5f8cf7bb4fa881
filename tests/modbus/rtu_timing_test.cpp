// Time on a serial line as Modbus RTU counts it.

#include "modbus/rtu_timing.h"

#include <gtest/gtest.h>

TEST(SilenceAfterAnExchange, ThreeAndAHalfCharactersOrTwoMillisecondsOnFastLines)
{
    const struct {
        int baud;
        unsigned pause_us;
    } cases[] = {
        {1200, 32083},  {9600, 4010},  {19200, 2005}, {19201, 2000}, {38400, 2000},
        {115200, 2000}, {300, 128333}, {1, 38500000}, {0, 2000},     {-9600, 2000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(silence_us(c.baud), c.pause_us) << c.baud;
}
