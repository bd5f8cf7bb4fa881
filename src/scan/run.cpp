#include "scan/run.h"

#include "common/clock.h"
#include "common/signals.h"
#include "report/capture.h"
#include "report/capture_messages.h"
#include "report/heard.h"
#include "report/json_events.h"
#include "report/output.h"
#include "report/progress.h"
#include "report/results.h"
#include "report/run_messages.h"
#include "scan/port_sweep.h"
#include "scan/sweep_state.h"

#include <cstddef>
#include <cstdint>

namespace {

// One port's thread, with --parallel: its sweep, on its own stack.
void sweep_port_at_once(void* context, int position)
{
    run_state& run = *static_cast<run_state*>(context);
    port_sweep sweep;
    prepare_port_sweep(run, sweep, position);
    sweep_port(run, sweep, position);
    note_port_done(run.shared, position);
}

// Ports swept at once are stopped through the stop flag when -S ends the
// run at a slave found: that is no interruption.
bool interrupted(const run_state& run)
{
    if (run.at_once && run.shared.stopped && stop_signal() == 0 && !run.shared.out.lost)
        return false;
    return stop_requested();
}

// 0 when a slave was found, 1 when none was; 2 when the slaves found could
// not be written; 128 + the signal's number when a signal ended the run.
int exit_status(const run_state& run)
{
    if (stop_signal() != 0)
        return 128 + stop_signal();
    if (run.shared.out.lost)
        return 2;
    return run.shared.total_found > 0 ? 0 : 1;
}

// Frames a reader of the capture did not take in time (a stalled pipe):
// the file lacks them, which its reader cannot tell.
void report_capture_dropped(run_state& run)
{
    const capture_file& c = run.capture;
    if (c.dropped == 0)
        return;
    say_capture_frames_dropped(c.path, c.dropped);
    if (run.settings.json)
        json_capture_dropped(run.shared.out, c.path, c.dropped);
}

// How the run ended, for its last line.
run_end how_run_ended(const run_state& run)
{
    if (interrupted(run))
        return run_end::interrupted;
    return run.shared.stopped ? run_end::stopped : run_end::done;
}

// The run's time for its last line: a listening run may take hours.
void format_run_time(const run_state& run, std::uint64_t run_start_ms, char* text, std::size_t size)
{
    if (run.settings.passive)
        format_duration(elapsed_seconds_since(run_start_ms), text, size);
    else
        format_mmss(elapsed_seconds_since(run_start_ms), text, size);
}

// The run's end in JSON: the slaves the table had no room for, and the end
// itself.
void json_run_end(run_state& run, std::uint64_t elapsed_ms)
{
    const int left_out = run.shared.results.left_out;
    if (left_out > 0)
        json_table_full(run.shared.out, max_result_rows, left_out);
    json_done(run.shared.out, run.shared.total_found, static_cast<long long>(elapsed_ms),
              run.shared.stopped, interrupted(run));
}

int finish_run(run_state& run, std::uint64_t run_start_ms)
{
    // Every way a run ends passes here, a stop by a signal or by a closed
    // standard output included: the capture is written out (for half a
    // second at most, whoever reads it), and a failure to do so or the
    // frames its reader missed are said before the run's last line.
    close_capture(run.capture);
    report_capture_dropped(run);
    note_output_hang_up(run.shared.out);
    const std::uint64_t elapsed_ms = now_ms() - run_start_ms;
    const scan_settings& s = run.settings;
    char elapsed_text[24];
    format_run_time(run, run_start_ms, elapsed_text, sizeof elapsed_text);
    if (scan_results_wanted(run.shared.results, run.plan.size, s.summary_report, s.port_count))
        print_scan_results(run.shared.results);
    say_run_end(how_run_ended(run), run.shared.total_found, elapsed_text);
    if (s.json)
        json_run_end(run, elapsed_ms);
    flush_results(run.shared.out);
    return exit_status(run);
}

void say_run_start_of(const scan_settings& settings)
{
    if (settings.passive)
        say_listening_run_start(outline_of(settings).framings);
    else
        say_run_start(outline_of(settings));
}

void sweep_ports_at_once(run_state& run, port_threads& threads)
{
    const scan_settings& s = run.settings;
    announce_ports_at_once(run);
    if (!run_at_once(threads, s.port_count, sweep_port_at_once, &run))
        say_threads_refused();
    // The table as a run of one port after the other has it.
    order_rows_by_port(run.shared.results, s.ports, s.port_count);
}

// One port after the other, each on the same state, until -S or a stop
// ends the run.
void sweep_ports_in_turn(run_state& run)
{
    port_sweep sweep;
    prepare_port_sweep(run, sweep, 0);
    for (int position = 0;
         position < run.settings.port_count && !run.shared.stopped && !stop_requested(); ++position)
        sweep_port(run, sweep, position);
}

} // namespace

int run_scan(const scan_settings& settings, const scan_plan& plan, results_table& results,
             map_storage* maps, port_threads& threads)
{
    // The capture file is made before anything is said or opened: a file
    // that cannot be made ends the run before it begins.
    capture_file capture;
    if (!open_capture(capture, settings.capture_path, settings.ports, settings.port_count,
                      plan_has_framing(plan, line_framing::ascii)))
        return 1;
    say_run_start_of(settings);
    // What the run and its ports hold is made here, before the first port
    // is opened, and lives until the run ends: nothing of it is allocated
    // once the scan has started.
    clear_scan_results(results);
    run_state run(settings, plan, results, capture, maps);
    run.at_once = settings.parallel && settings.port_count > 1;
    begin_run_progress(run.shared.progress, settings.ports, settings.port_count,
                       run.at_once && !settings.verbose && !settings.trace);
    // Said first, so that a script knows at once which ports it will not
    // hear of; the text output keeps its silence about them.
    if (settings.json)
        for_each_unscanned_port(settings, run.shared.out, json_port_not_scanned);
    const std::uint64_t run_start_ms = now_ms();
    run.eta_seconds = estimate_eta(settings, plan.size);
    if (run.at_once)
        sweep_ports_at_once(run, threads);
    else
        sweep_ports_in_turn(run);
    return finish_run(run, run_start_ms);
}
