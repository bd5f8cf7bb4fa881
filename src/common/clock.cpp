#include "common/clock.h"

#include "common/signals.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

std::int64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::uint64_t now_ms()
{
    return static_cast<std::uint64_t>(monotonic_us() / 1000);
}

void sleep_us(long us)
{
    timespec left{us / 1000000, (us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR && !stop_requested()) {
    }
}

int elapsed_seconds_since(std::uint64_t earlier)
{
    const std::uint64_t seconds = (now_ms() - earlier) / 1000;
    return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

void format_mmss(int seconds, char* text, std::size_t size)
{
    if (seconds < 0)
        seconds = 0;
    std::snprintf(text, size, "%02d:%02d", seconds / 60, seconds % 60);
}

void format_duration(long long seconds, char* text, std::size_t size)
{
    if (seconds < 0)
        seconds = 0;
    if (seconds < 3600)
        std::snprintf(text, size, "%02lld:%02lld", seconds / 60, seconds % 60);
    else
        std::snprintf(text, size, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
}

deadline deadline_after_ms(int limit_ms)
{
    return deadline{monotonic_us() + static_cast<std::int64_t>(limit_ms) * 1000};
}

std::int64_t remaining_us(const deadline& d)
{
    return d.end_us - monotonic_us();
}

void sleep_until(const deadline& d)
{
    // Past already (a wait that went on through the silence): no system
    // call at all.
    if (remaining_us(d) <= 0)
        return;
    // An absolute wake-up time: an interrupted sleep resumes towards the same
    // instant, and the time spent getting here is not slept again.
    const timespec until{static_cast<time_t>(d.end_us / 1000000),
                         static_cast<long>(d.end_us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR
           && !stop_requested()) {
    }
}
