/*
 * LD_PRELOAD shim that makes write() on terminals fail, so that a test can
 * drive the scanner into its write-error paths on a line that otherwise
 * works. Only descriptors above stderr that are terminals are affected.
 *
 *   FAULT_WRITE_MODE=eio    such writes fail with EIO
 *   FAULT_WRITE_MODE=short  they write only the first FAULT_WRITE_SHORT
 *                           bytes (default 5) and return that count
 *   FAULT_WRITE_PASS=N      the first N such writes go through untouched
 *   FAULT_WRITE_PATTERN=FFPF  after those, one letter per terminal write:
 *                           F applies the fault, P lets the write through;
 *                           writes past the pattern's end go through
 *   FAULT_WRITE_ONLY=/dev/pts/7  only writes to that terminal are touched
 *                           (and counted), so that one port of several
 *                           swept at once can be the faulty one
 *
 * Any other mode aborts the process, so that a mistyped test cannot pass
 * without a fault ever being injected.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void *, size_t);

/* Found once, before main() and before any thread of the program: the
   ports' threads write at the same time. */
static write_fn real_write;

__attribute__((constructor)) static void find_real_write(void)
{
    /* Through a void pointer: ISO C has no conversion from an object
       pointer to a function pointer. */
    void *symbol = dlsym(RTLD_NEXT, "write");
    memcpy(&real_write, &symbol, sizeof real_write);
}

static write_fn real_write_fn(void)
{
    if (!real_write)
        find_real_write(); /* a write from another library's constructor */
    return real_write;
}

static long env_number(const char *name, long fallback)
{
    const char *text = getenv(name);
    char *end;
    long value;
    if (!text || !*text)
        return fallback;
    value = strtol(text, &end, 10);
    return (*end || value < 0) ? fallback : value;
}

ssize_t write(int fd, const void *buf, size_t count)
{
    static long terminal_writes;
    const char *mode = getenv("FAULT_WRITE_MODE");
    int saved_errno = errno;
    int terminal;
    long n;

    if (!mode || !*mode || fd <= STDERR_FILENO)
        return real_write_fn()(fd, buf, count);
    terminal = isatty(fd);
    errno = saved_errno; /* isatty sets ENOTTY on everything else */
    if (!terminal)
        return real_write_fn()(fd, buf, count);
    const char *only = getenv("FAULT_WRITE_ONLY");
    if (only && *only) {
        char name[256];
        const int named = ttyname_r(fd, name, sizeof name) == 0;
        errno = saved_errno;
        if (!named || strcmp(name, only) != 0)
            return real_write_fn()(fd, buf, count);
    }

    n = __atomic_add_fetch(&terminal_writes, 1, __ATOMIC_SEQ_CST);
    n -= env_number("FAULT_WRITE_PASS", 0);
    if (n <= 0)
        return real_write_fn()(fd, buf, count);
    const char *pattern = getenv("FAULT_WRITE_PATTERN");
    if (pattern && *pattern && (n > (long)strlen(pattern) || pattern[n - 1] != 'F'))
        return real_write_fn()(fd, buf, count);

    if (strcmp(mode, "eio") == 0) {
        errno = EIO;
        return -1;
    }
    if (strcmp(mode, "short") == 0) {
        size_t part = (size_t)env_number("FAULT_WRITE_SHORT", 5);
        if (part > count)
            part = count;
        return real_write_fn()(fd, buf, part);
    }
    static const char message[] = "write_fault: FAULT_WRITE_MODE must be 'eio' or 'short'\n";
    real_write_fn()(STDERR_FILENO, message, sizeof message - 1);
    abort();
}
