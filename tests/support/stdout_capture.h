// Collects what the program writes on standard output while a test runs,
// as stderr_capture.h does for standard error: descriptor 1 itself points
// at a temporary file until the capture ends.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

class stdout_capture {
public:
    stdout_capture()
    {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(1);
        if (file_ != nullptr && saved_ >= 0)
            dup2(fileno(file_), 1);
    }

    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    ~stdout_capture()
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
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};
