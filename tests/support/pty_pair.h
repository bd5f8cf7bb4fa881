// A pseudo-terminal pair for tests that need a real terminal: the program
// under test gets the slave side's path, the test plays the line on the master.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

struct pty_pair {
    int master_fd = -1;
    std::string slave_path;

    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    // Hangs the line up, as an unplugged adapter does.
    void close_master();
};

// read() of one side of a pty for the test that plays the other side's
// device: the bytes read, 0 at the end, or -1 with errno on a failure.
// Linux fails the read with EIO once the other side has closed (the master
// side for good, the slave side until the hang-up is complete, after which
// it reads 0), so EIO is the end here like 0; EINTR is retried.
ssize_t read_pty(int fd, void* buffer, std::size_t size);
