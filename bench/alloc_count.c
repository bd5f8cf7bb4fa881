/* Counts the heap allocations of a process, for LD_PRELOAD.
 *
 *   ALLOC_COUNT_OUT=/tmp/counts LD_PRELOAD=./alloc_count.so COMMAND...
 *
 * Every allocating entry point of the C library's allocator is counted and
 * then handed to the library's own implementation. When the process ends
 * through exit() (a return from main included), one line is written to the
 * file named by ALLOC_COUNT_OUT:
 *
 *   allocations=N bytes=N frees=N
 *
 * A process that ends otherwise (a signal, _exit) writes nothing. The counts
 * include the C library's own start-up; what a longer run adds over a
 * shorter one is what the work in between allocated. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *old, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *block);

static unsigned long allocations;
static unsigned long allocated_bytes;
static unsigned long frees;

static void count(size_t size)
{
    ++allocations;
    allocated_bytes += size;
}

void *malloc(size_t size)
{
    count(size);
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}

void *realloc(void *old, size_t size)
{
    count(size);
    return __libc_realloc(old, size);
}

void *memalign(size_t alignment, size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    count(size);
    void *block = __libc_memalign(alignment, size);
    if (block == NULL)
        return 12; /* ENOMEM */
    *out = block;
    return 0;
}

void *valloc(size_t size)
{
    count(size);
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void free(void *block)
{
    if (block != NULL)
        ++frees;
    __libc_free(block);
}

__attribute__((destructor)) static void report(void)
{
    const char *path = getenv("ALLOC_COUNT_OUT");
    if (path == NULL)
        return;
    /* Counted before formatting, so the report's own work never shows. */
    const unsigned long a = allocations, b = allocated_bytes, f = frees;
    char line[128];
    const int n = snprintf(line, sizeof line, "allocations=%lu bytes=%lu frees=%lu\n", a, b, f);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
        /* nothing to do: the missing line tells */
    }
    close(fd);
}
