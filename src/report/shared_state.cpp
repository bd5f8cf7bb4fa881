#include "report/shared_state.h"

shared_state_guard::shared_state_guard(run_shared& shared) : shared_(shared)
{
    pthread_mutex_lock(&shared_.lock);
}

shared_state_guard::~shared_state_guard()
{
    pthread_mutex_unlock(&shared_.lock);
}

shared_line_guard::shared_line_guard(run_shared& shared) : lock_(shared)
{
    if (shared.progress.line_open)
        end_progress_line(shared.progress);
}
