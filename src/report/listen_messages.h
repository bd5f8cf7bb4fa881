// What the listener says on standard error about a port that refuses writes.
#pragma once

#include "common/line_setting.h"

// The write errors, that the port may be occupied, and that it is listened
// to for `window_ms`.
void say_listening(const char* port, const line_setting& line, int window_ms);

// Nothing came while listening.
void say_nothing_heard();

// "kortel: detected: LABEL"
void say_heard(const char* label);
