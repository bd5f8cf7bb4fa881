// kortel: finds the Modbus RTU slaves on serial lines.

#include "cli/command_line.h"
#include "scan/plan.h"
#include "scan/run.h"
#include "scan/settings.h"

#include "common/fd_wait.h"
#include "common/signals.h"
#include "port/saved_settings.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A process started with standard error (or output) closed would open the
// port as descriptor 2 (or 1), and every banner and progress line would go
// out on the bus. The lowest free descriptor is the one open() returns.
void occupy_closed_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            break;
}

} // namespace

int main(int argc, char** argv)
{
    occupy_closed_standard_descriptors();
    // Reserved up front so that printing a found slave never allocates;
    // standard error stays unbuffered so each progress line shows at once.
    static char stdout_buffer[BUFSIZ];
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // A scan is a chain of timed waits, two per address. The kernel may let
    // each of them run late by the timer slack, 50 us by default; ask for
    // the least there is, 1 ns (0 would restore the default). A reply wait
    // still gets the 0.1 % of its timeout that poll allows itself.
    prctl(PR_SET_TIMERSLACK, 1UL);

    scan_settings settings;
    int exit_status = 0;
    if (!parse_command_line(argc, argv, settings, exit_status))
        return exit_status;
    // Built once, before anything is opened.
    const scan_plan plan = build_scan_plan(settings);
    if (!plan_fits(plan) || !each_port_named_once(settings))
        return 1;
    install_signal_handlers();
    watch_output_for_hang_up(STDOUT_FILENO);
    // A second stop signal ends the run at once, but not before every open
    // serial port has its own settings back.
    before_quick_exit(put_back_saved_settings);
    // The table of slaves found is large (every row can hold an identity)
    // and mostly unused: in zero-filled storage, a page of it costs memory
    // only once a row is written there. On the stack, the compiler's stack
    // probes would touch every page of it at once.
    static results_table results;
    // The same for the maps of tables (--map): 256 KiB for each port that
    // may be swept at once, touched only by a map.
    static map_storage maps[max_ports];
    // The stacks of the ports' threads with --parallel, in the same kind of
    // storage: only what a thread's calls reach is ever touched.
    static port_threads threads;
    return run_scan(settings, plan, results, maps, threads);
}
