#include "report/output.h"

#include "common/signals.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void flush_results(standard_output& out)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return;
    if (out.lost)
        return;
    out.lost = true;
    // A full disk or a closed pipe: said once, not at every slave.
    const int error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "\nkortel: cannot write standard output: %s\n", std::strerror(error));
    // Every further request would only put traffic on the bus for no one.
    if (error == EPIPE)
        request_stop();
}
