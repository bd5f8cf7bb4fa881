/*
 * Checks the time formatting against fixed tables, and the deadline and sleep functions against
 * the running clock, where the remaining time is compared with bounds, not exact values, because
 * the machine may run late.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

TEST(FormatMmss, MinutesAndSecondsWithoutHourField)
{
    const struct {
        int seconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},      {59, "00:59"},        {61, "01:01"},
        {197, "03:17"},    {6000, "100:00"},     {-1, "00:00"},
        {INT_MIN, "00:00"}, {INT_MAX, "35791394:07"},
    };
    for (const auto& c : cases) {
        // The longest text fits exactly: INT_MAX is 35791394 minutes and 7 seconds, 11 characters
        // and the terminating zero.
        char text[12];
        format_mmss(c.seconds, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.seconds;
    }
}

TEST(FormatDuration, HoursFromAnHourOn)
{
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},        {59, "00:59"},          {3599, "59:59"},
        {3600, "1:00:00"},   {3661, "1:01:01"},      {115200, "32:00:00"},
        {-5, "00:00"},       {360000, "100:00:00"},
    };
    for (const auto& c : cases) {
        char text[24];
        format_duration(c.seconds, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.seconds;
    }
}

TEST(Deadline, RemainingCountsDownAndNeverGrows)
{
    const deadline soon = deadline_after_ms(20);
    const std::int64_t first = remaining_us(soon);
    EXPECT_LE(first, 20000);
    // Holds only if less than 20 ms pass between setting the deadline and reading it.
    EXPECT_GT(first, 0);
    sleep_us(25000);
    EXPECT_LE(remaining_us(soon), 0);
}

TEST(Deadline, ZeroAndNegativeLimitsHavePassedAtOnce)
{
    EXPECT_LE(remaining_us(deadline_after_ms(0)), 0);
    EXPECT_LT(remaining_us(deadline_after_ms(-5)), 0);
}

TEST(SleepUntil, NeverWakesBeforeTheDeadline)
{
    const deadline soon = deadline_after_ms(15);
    sleep_until(soon);
    EXPECT_LE(remaining_us(soon), 0);
}

TEST(ElapsedSeconds, WholeSecondsSinceAnEarlierReading)
{
    const std::uint64_t now = now_ms();
    EXPECT_EQ(elapsed_seconds_since(now), 0);
    // 61.5 s are cut to 61; the half second leaves 500 ms of delay before the count would reach
    // 62.
    EXPECT_EQ(elapsed_seconds_since(now - 61500), 61);
}
