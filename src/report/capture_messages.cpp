/*
 * Writes each trouble with the capture file to standard error as one line, the path escaped first
 * into a local buffer. The reason comes from an errno value the caller passes in, so that calls
 * made since the failure cannot change it.
 */
#include "report/capture_messages.h"

#include "common/escape.h"

#include <cstdio>
#include <cstring>

// The path as typed may hold any byte; it is shown escaped.
constexpr std::size_t shown_path_size = 4 * 1024;

void say_capture_not_created(const char* path, int error)
{
    char shown[shown_path_size];
    std::fprintf(stderr, "kortel: cannot create capture file %s: %s\n",
                 escape_text(path, shown, sizeof shown), std::strerror(error));
}

// Takes no error: create_file() comes here only once lstat() has confirmed the link, since ELOOP
// may also stem from links in the directories above.
void say_capture_is_a_link(const char* path)
{
    char shown[shown_path_size];
    std::fprintf(stderr, "kortel: refusing capture file %s: it is a symbolic link\n",
                 escape_text(path, shown, sizeof shown));
}

void say_capture_not_written(const char* path, int error)
{
    char shown[shown_path_size];
    std::fprintf(stderr, "kortel: cannot write capture file %s: %s\n",
                 escape_text(path, shown, sizeof shown), std::strerror(error));
}

void say_capture_frames_dropped(const char* path, int frames)
{
    char shown[shown_path_size];
    std::fprintf(stderr,
                 "kortel: capture file %s: %d frame(s) dropped, its reader did not keep up\n",
                 escape_text(path, shown, sizeof shown), frames);
}
