/*
 * LD_PRELOAD shim that makes the pseudo-terminal a scanner sets look like a
 * real serial port to it: a UART whose driver keeps the whole setting it is
 * given (a pty keeps only the speed, two stop bits and odd parity), unless
 * told to drop parts of it, and which counts the characters it misreads when
 * the bus runs at another format than the port. Only descriptors that the
 * program has set with tcsetattr() are touched; the pty itself carries the
 * bytes as ever.
 *
 *   LINE_FAULT_DROP=parity,stop,size,speed
 *       what the driver does not take of a setting (any of them, or none):
 *       a read-back then shows no parity, one stop bit, 8 data bits, or the
 *       speed the port ran at before the change
 *   LINE_FAULT_BUS=8N1
 *       the format the bus runs at: while the port is set to another,
 *       TIOCGICOUNT counts every character read as a parity error when the
 *       parity differs, and as a framing error otherwise. Without it,
 *       TIOCGICOUNT counts nothing and fails as on a pty.
 *
 * A value that is not understood aborts the process, so that a mistyped
 * test cannot pass without a fault ever being injected.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#define MAX_TRACKED 64

/* What the driver keeps of the last setting of each descriptor it was given. */
struct kept_line {
    int set;
    tcflag_t cflag;
    speed_t ispeed;
    speed_t ospeed;
    int framing;
    int parity;
};

static struct kept_line kept[MAX_TRACKED];

static void *next_symbol(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        fprintf(stderr, "line_fault: no %s to wrap\n", name);
        abort();
    }
    return symbol;
}

/* The wrapped function, through a void pointer: ISO C has no conversion
   from an object pointer to a function pointer. */
#define REAL(type, name, symbol)            \
    type name;                              \
    do {                                    \
        void *found = next_symbol(symbol);  \
        memcpy(&name, &found, sizeof name); \
    } while (0)

typedef int (*tcsetattr_fn)(int, int, const struct termios *);
typedef int (*tcgetattr_fn)(int, struct termios *);
typedef int (*fstat_fn)(int, struct stat *);
typedef ssize_t (*read_fn)(int, void *, size_t);
typedef int (*close_fn)(int);
typedef int (*ioctl_fn)(int, unsigned long, void *);

static int drops(const char *what)
{
    const char *list = getenv("LINE_FAULT_DROP");
    char copy[128];
    char *item, *rest;
    int found = 0;
    if (!list || !*list)
        return 0;
    if (strlen(list) >= sizeof copy)
        abort();
    strcpy(copy, list);
    for (item = strtok_r(copy, ",", &rest); item; item = strtok_r(NULL, ",", &rest)) {
        if (strcmp(item, "parity") && strcmp(item, "stop") && strcmp(item, "size")
            && strcmp(item, "speed")) {
            fprintf(stderr, "line_fault: unknown LINE_FAULT_DROP item %s\n", item);
            abort();
        }
        if (!strcmp(item, what))
            found = 1;
    }
    return found;
}

/* The bus's format as control flags (size, parity, stop bits); 0 when none
   is given. */
static tcflag_t bus_format(void)
{
    const char *text = getenv("LINE_FAULT_BUS");
    tcflag_t flags = 0;
    if (!text || !*text)
        return 0;
    if (strlen(text) != 3 || (text[0] != '7' && text[0] != '8')
        || !strchr("NEO", text[1]) || (text[2] != '1' && text[2] != '2')) {
        fprintf(stderr, "line_fault: LINE_FAULT_BUS must be like 8N1, not %s\n", text);
        abort();
    }
    flags |= text[0] == '7' ? CS7 : CS8;
    if (text[1] == 'E')
        flags |= PARENB;
    if (text[1] == 'O')
        flags |= PARENB | PARODD;
    if (text[2] == '2')
        flags |= CSTOPB;
    return flags;
}

static struct kept_line *tracked(int fd)
{
    if (fd < 0 || fd >= MAX_TRACKED || !kept[fd].set)
        return NULL;
    return &kept[fd];
}

int tcsetattr(int fd, int action, const struct termios *settings)
{
    REAL(tcsetattr_fn, real, "tcsetattr");
    REAL(tcgetattr_fn, real_get, "tcgetattr");
    struct kept_line *line;
    struct termios before;
    tcflag_t wanted = settings->c_cflag & (CSIZE | PARENB | PARODD | CSTOPB);
    int had_before = fd >= 0 && fd < MAX_TRACKED && real_get(fd, &before) == 0;
    int result = real(fd, action, settings);
    if (result != 0 || fd < 0 || fd >= MAX_TRACKED)
        return result;
    line = &kept[fd];
    if (!drops("speed")) {
        line->ispeed = cfgetispeed(settings);
        line->ospeed = cfgetospeed(settings);
    } else if (!line->set && had_before) {
        /* The rate the port ran at before it was first set, and keeps. */
        line->ispeed = cfgetispeed(&before);
        line->ospeed = cfgetospeed(&before);
    } else if (!line->set) {
        abort();
    }
    if (drops("parity"))
        wanted &= ~(tcflag_t)(PARENB | PARODD);
    if (drops("stop"))
        wanted &= ~(tcflag_t)CSTOPB;
    if (drops("size"))
        wanted = (wanted & ~(tcflag_t)CSIZE) | CS8;
    line->cflag = wanted;
    line->set = 1;
    return result;
}

int tcgetattr(int fd, struct termios *settings)
{
    REAL(tcgetattr_fn, real, "tcgetattr");
    const struct kept_line *line = tracked(fd);
    int result = real(fd, settings);
    if (result != 0 || !line)
        return result;
    settings->c_cflag = (settings->c_cflag & ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB))
                        | line->cflag;
    cfsetispeed(settings, line->ispeed);
    cfsetospeed(settings, line->ospeed);
    return result;
}

/* A pty's device numbers would tell the scanner what it is: the port is
   shown as the first on-board UART (ttyS0, 4:64). */
int fstat(int fd, struct stat *status)
{
    REAL(fstat_fn, real, "fstat");
    int result = real(fd, status);
    if (result == 0 && tracked(fd) && S_ISCHR(status->st_mode))
        status->st_rdev = makedev(4, 64);
    return result;
}

ssize_t read(int fd, void *buf, size_t count)
{
    REAL(read_fn, real, "read");
    int saved_errno;
    struct kept_line *line = tracked(fd);
    ssize_t got = real(fd, buf, count);
    tcflag_t bus;
    if (got <= 0 || !line)
        return got;
    saved_errno = errno;
    bus = bus_format();
    if (bus != 0 && line->cflag != bus) {
        const tcflag_t parity_bits = PARENB | PARODD;
        if ((line->cflag & parity_bits) != (bus & parity_bits))
            line->parity += (int)got;
        else
            line->framing += (int)got;
    }
    errno = saved_errno;
    return got;
}

/* A descriptor closed and opened again is another port. */
int close(int fd)
{
    REAL(close_fn, real, "close");
    if (fd >= 0 && fd < MAX_TRACKED)
        memset(&kept[fd], 0, sizeof kept[fd]);
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    REAL(ioctl_fn, real, "ioctl");
    struct kept_line *line = tracked(fd);
    void *argument;
    va_list arguments;
    va_start(arguments, request);
    argument = va_arg(arguments, void *);
    va_end(arguments);
    if (request == TIOCGICOUNT && line && bus_format() != 0) {
        struct serial_icounter_struct *counts = argument;
        memset(counts, 0, sizeof *counts);
        counts->frame = line->framing;
        counts->parity = line->parity;
        return 0;
    }
    return real(fd, request, argument);
}
