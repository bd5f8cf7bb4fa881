// Collects what the program writes on one of its standard streams while a
// test runs.
//
// The descriptor itself is pointed at a temporary file, so output written
// with stdio and with plain write() is caught alike; the original descriptor
// comes back when the capture ends.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

class stream_capture {
public:
    stream_capture(std::FILE* stream, int fd) : stream_(stream), fd_(fd)
    {
        std::fflush(stream_);
        file_ = std::tmpfile();
        saved_ = dup(fd_);
        if (file_ != nullptr && saved_ >= 0)
            dup2(fileno(file_), fd_);
    }

    stream_capture(const stream_capture&) = delete;
    stream_capture& operator=(const stream_capture&) = delete;

    ~stream_capture()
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
        std::fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

    std::FILE* stream_;
    int fd_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};
