/*
 * LD_PRELOAD shim that stretches the scanner's pause between probes, so
 * that a test can send a signal while the scanner is surely inside it
 * rather than a few milliseconds before or after. The pause is the
 * scanner's one sleep to an absolute time (clock_nanosleep with
 * TIMER_ABSTIME); every other sleep goes through untouched.
 *
 *   SLOW_PAUSE_MS=N       each such sleep ends N ms after the time asked for
 *   SLOW_PAUSE_MARK=PATH  a line "pause" is appended to PATH as each begins
 *
 * Without SLOW_PAUSE_MS the process aborts, so that a mistyped test cannot
 * pass without the pause ever being stretched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*sleep_fn)(clockid_t, int, const struct timespec *, struct timespec *);

static sleep_fn real_sleep_fn(void)
{
    static sleep_fn real;
    if (!real) {
        /* Through a void pointer: ISO C has no conversion from an object
           pointer to a function pointer. */
        void *symbol = dlsym(RTLD_NEXT, "clock_nanosleep");
        memcpy(&real, &symbol, sizeof real);
    }
    return real;
}

static void mark_pause(void)
{
    const char *path = getenv("SLOW_PAUSE_MARK");
    int fd;
    if (!path || !*path)
        return;
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, "pause\n", 6) != 6) {
        /* the test sees no mark and fails on its own */
    }
    close(fd);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                    struct timespec *remain)
{
    const char *stretch = getenv("SLOW_PAUSE_MS");
    struct timespec until = *request;
    long ms;

    if (!stretch || !*stretch)
        abort();
    if (flags & TIMER_ABSTIME) {
        ms = strtol(stretch, NULL, 10);
        until.tv_sec += ms / 1000;
        until.tv_nsec += (ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        mark_pause();
    }
    /* Interrupted by a signal handler as the scanner's own call would be. */
    return real_sleep_fn()(clock, flags, &until, remain);
}
