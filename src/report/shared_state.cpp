#include "report/shared_state.h"

namespace {

int keep_row(results_table& table, const seen_slave& slave)
{
    if (slave.heard != nullptr)
        return add_heard_row(table, slave.port, slave.line, *slave.heard, slave.answer);
    add_found_slave(table, slave.port, slave.address, slave.line, slave.start_register,
                    slave.answer);
    if (slave.identity != nullptr)
        set_last_identity(table, *slave.identity);
    return -1;
}

} // namespace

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

int keep_slave(run_shared& shared, const seen_slave& slave)
{
    if (slave.new_slave)
        ++shared.total_found;
    const int row = keep_row(shared.results, slave);
    // A sweep by requests ends its address's progress line (or, with ports
    // at once, the run's) before every slave it finds, even a whole line of
    // -v, which an empty line then parts from the slave's; a listening sweep
    // has a line open only while it shows the time left.
    if (slave.heard == nullptr || shared.progress.line_open)
        end_progress_line(shared.progress);
    return row;
}
