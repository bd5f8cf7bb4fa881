// Collects what the program writes on standard error while a test runs.
#pragma once

#include "support/stream_capture.h"

class stderr_capture : public stream_capture {
public:
    stderr_capture() : stream_capture(stderr, 2) {}
};
