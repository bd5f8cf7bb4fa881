/*
 * Opens a pseudo-terminal master, unlocks its slave for opening by path, and reads either side.
 */
#include "support/pty_pair.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

pty_pair::pty_pair()
{
    master_fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd < 0 || grantpt(master_fd) != 0 || unlockpt(master_fd) != 0)
        throw std::runtime_error("no pseudo-terminal");
    // Copied into the string, since a later ptsname() call may overwrite its static buffer.
    slave_path = ptsname(master_fd);
}

pty_pair::~pty_pair()
{
    close_master();
}

void pty_pair::close_master()
{
    if (master_fd >= 0)
        close(master_fd);
    // Makes a second call, such as the destructor's, harmless: the number may by then belong to
    // another open file.
    master_fd = -1;
}

ssize_t read_pty(int fd, void* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(fd, buffer, size);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        return errno == EIO ? 0 : -1;
    }
}
