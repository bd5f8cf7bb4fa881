// Collects what the program writes on standard error while a test runs.
//
// Descriptor 2 itself is pointed at a temporary file, so output written with
// stdio and with plain write() is caught alike; the original descriptor comes
// back when the capture ends.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

class stderr_capture {
public:
    stderr_capture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        if (file_ != nullptr && saved_ >= 0)
            dup2(fileno(file_), 2);
    }

    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

    ~stderr_capture()
    {
        restore();
        if (file_ != nullptr)
            std::fclose(file_);
    }

    // Ends the capture (if still running) and returns everything caught.
    std::string text()
    {
        restore();
        std::string caught;
        if (file_ == nullptr)
            return caught;
        std::rewind(file_);
        char chunk[4096];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0)
            caught.append(chunk, got);
        return caught;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};
