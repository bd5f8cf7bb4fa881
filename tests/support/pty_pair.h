// A pseudo-terminal pair for tests that need a real terminal: the program
// under test gets the slave side's path, the test plays the line on the master.
#pragma once

#include <string>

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
