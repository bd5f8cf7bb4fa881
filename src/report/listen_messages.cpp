/*
 * Tells the user on standard error, message by message, how listening on a port that refuses
 * writes goes.
 */
#include "report/listen_messages.h"

#include "report/setting_text.h"

#include <cstdio>

void say_listening(const char* port, const line_setting& line, int window_ms)
{
    // What text_of() returns lasts until this call ends, so its text can be passed straight in.
    std::fprintf(stderr,
                 "kortel: 3 consecutive write errors on %s at %s\n"
                 "kortel: port may be occupied by another device.\n"
                 "kortel: listening for incoming data (%dms)...\n",
                 port, text_of(line).text, window_ms);
}

void say_nothing_heard()
{
    std::fputs("kortel: no incoming data (wrong baud rate or hardware issue).\n", stderr);
}

void say_heard(const char* label)
{
    std::fprintf(stderr, "kortel: detected: %s\n", label);
}
