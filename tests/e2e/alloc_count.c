/*
 * LD_PRELOAD shim that counts a process's heap calls, so that a test can
 * compare two runs of the scanner: malloc, calloc, realloc and free, and the
 * aligned forms (posix_memalign, aligned_alloc, memalign, valloc, pvalloc).
 * The calls go on to glibc's own allocator.
 *
 *   ALLOC_COUNT_FILE=PATH  where the counts are written when the process
 *                          ends, one "name count" line per call
 *
 * Nothing is written without ALLOC_COUNT_FILE, so a test that finds the file
 * knows that the shim was loaded.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void __libc_free(void *block);
extern void *__libc_memalign(size_t alignment, size_t size);

enum { count_malloc, count_calloc, count_realloc, count_free, count_aligned, kinds };
static const char *const names[kinds] = {"malloc", "calloc", "realloc", "free", "aligned"};
static unsigned long counts[kinds];

static void count(int kind)
{
    __atomic_add_fetch(&counts[kind], 1, __ATOMIC_RELAXED);
}

void *malloc(size_t size)
{
    count(count_malloc);
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    count(count_calloc);
    return __libc_calloc(n, size);
}

void *realloc(void *block, size_t size)
{
    count(count_realloc);
    return __libc_realloc(block, size);
}

void free(void *block)
{
    if (block)
        count(count_free);
    __libc_free(block);
}

void *memalign(size_t alignment, size_t size)
{
    count(count_aligned);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    count(count_aligned);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, size_t alignment, size_t size)
{
    void *p;
    count(count_aligned);
    p = __libc_memalign(alignment, size);
    if (!p)
        return 12; /* ENOMEM */
    *block = p;
    return 0;
}

void *valloc(size_t size)
{
    count(count_aligned);
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void *pvalloc(size_t size)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    count(count_aligned);
    return __libc_memalign(page, (size + page - 1) / page * page);
}

/* Written with plain descriptor calls: stdio could allocate while the counts
   are being taken. */
__attribute__((destructor)) static void write_counts(void)
{
    const char *path = getenv("ALLOC_COUNT_FILE");
    char text[256];
    size_t used = 0;
    int fd, i;

    if (!path || !*path)
        return;
    for (i = 0; i < kinds; ++i)
        used += (size_t)snprintf(text + used, sizeof text - used, "%s %lu\n", names[i],
                                 counts[i]);
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, used) < 0) {
        /* nothing to be done: the test sees a missing or short file */
    }
    close(fd);
}
