/* Runs one command as a child process and reports what it cost.
 *
 *   runchild STDOUT_FILE STDERR_FILE COMMAND [ARG...]
 *
 * The command's standard input is /dev/null; its two output streams go to
 * the given files. One line goes to our standard output:
 *
 *   wall_us=N user_us=N sys_us=N maxrss_kb=N status=N
 *
 * wall_us runs from just before the fork to just after the child is reaped,
 * on the monotonic clock; user, system and peak resident memory are the
 * kernel's accounting of the child (wait4). status is the exit status, or
 * 128 + the signal that ended it.
 *
 * The peak memory the kernel reports for a child can never be below the RSS
 * of the process that forked it, so this runner is kept small (and linked
 * statically when the C library allows): a Python or shell parent would add
 * its own megabytes to the figure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long monotonic_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static long long timeval_us(struct timeval tv)
{
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

static void redirect(const char *path, int target, int flags)
{
    const int fd = open(path, flags, 0644);
    if (fd < 0 || dup2(fd, target) < 0) {
        fprintf(stderr, "runchild: %s: %s\n", path, strerror(errno));
        _exit(127);
    }
    close(fd);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: runchild STDOUT_FILE STDERR_FILE COMMAND [ARG...]\n");
        return 2;
    }
    const long long start = monotonic_us();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("runchild: fork");
        return 1;
    }
    if (pid == 0) {
        redirect("/dev/null", STDIN_FILENO, O_RDONLY);
        redirect(argv[1], STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(argv[2], STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
        execvp(argv[3], argv + 3);
        fprintf(stderr, "runchild: %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("runchild: wait4");
            return 1;
        }
    }
    const long long end = monotonic_us();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("wall_us=%lld user_us=%lld sys_us=%lld maxrss_kb=%ld status=%d\n", end - start,
           timeval_us(usage.ru_utime), timeval_us(usage.ru_stime), usage.ru_maxrss, code);
    return 0;
}
