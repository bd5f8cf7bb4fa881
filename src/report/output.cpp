#include "report/output.h"

#include "common/fd_wait.h"
#include "common/signals.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void say_output_lost(standard_output& out, int error)
{
    if (out.lost)
        return;
    out.lost = true;
    // A full disk or a closed pipe: said once, not at every slave.
    std::fprintf(stderr, "\nkortel: cannot write standard output: %s\n", std::strerror(error));
}

} // namespace

void note_output_hang_up(standard_output& out)
{
    if (output_hung_up())
        say_output_lost(out, EPIPE);
}

void flush_results(standard_output& out)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return;
    if (out.lost)
        return;
    const int error = errno != 0 ? errno : EIO;
    say_output_lost(out, error);
    // Every further request would only put traffic on the bus for no one.
    if (error == EPIPE)
        request_stop();
}
