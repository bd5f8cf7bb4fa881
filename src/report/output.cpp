#include "report/output.h"

#include "common/signals.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace {

// Statically initialised: taking it never allocates.
pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

output_guard::output_guard()
{
    pthread_mutex_lock(&output_lock);
}

output_guard::~output_guard()
{
    pthread_mutex_unlock(&output_lock);
}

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
