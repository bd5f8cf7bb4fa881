// Collects what the program writes on standard output while a test runs.
#pragma once

#include "support/stream_capture.h"

class stdout_capture : public stream_capture {
public:
    stdout_capture() : stream_capture(stdout, 1) {}
};
