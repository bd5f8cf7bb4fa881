#include "scan/passive_sweep.h"

#include "report/heard.h"
#include "report/json_events.h"
#include "report/progress.h"
#include "report/results.h"
#include "report/shared_state.h"

namespace {

// What the window's handler needs to report what it heard.
struct heard_context {
    run_state& run;
    port_sweep& sweep;
    const line_setting& line;
};

// A kind of exchange heard for the first time: its line (or JSON object),
// and its row of the table, which its later answers keep up to date.
int report_heard_kind(void* context, const exchange_kind& kind, const exchange_result& answer,
                      bool first_of_slave)
{
    auto& c = *static_cast<heard_context*>(context);
    run_state& run = c.run;
    shared_state_guard guard(run.shared);
    const int row = keep_slave(run.shared, seen_slave{.port = c.sweep.link.path,
                                                      .line = c.line,
                                                      .answer = answer,
                                                      .heard = &kind,
                                                      .new_slave = first_of_slave});
    if (run.settings.json)
        json_heard_slave(run.shared.out, c.sweep.link.path, c.line, kind, answer);
    else
        print_heard_slave(run.shared.out, c.line,
                          run.settings.parallel ? c.sweep.link.path : nullptr, kind, answer);
    return row;
}

void keep_latest_answer(void* context, int row, const exchange_result& answer)
{
    auto& c = *static_cast<heard_context*>(context);
    shared_state_guard guard(c.run.shared); // the table, shared by ports listened to at once
    update_heard_row(c.run.shared.results, row, answer);
}

void show_time_left(void* context, std::int64_t left_us)
{
    auto& c = *static_cast<heard_context*>(context);
    shared_state_guard guard(c.run.shared);
    print_listening_progress(c.sweep.tag, left_us);
    c.run.shared.progress.line_open = true;
}

// The time left in the window has a line of its own, as a sweep's progress
// has, but for ports listened to at once, whose progress is the run's, and
// under a trace, whose lines it would cut.
bool shows_time_left(const run_state& run)
{
    return !run.at_once && !run.settings.trace;
}

heard_counts counts_of(const run_state& run, const passive_window& w, const line_errors& before,
                       const line_errors& after, bool line_errors_known)
{
    heard_counts counts{};
    counts.elapsed_ms = w.elapsed_us / 1000;
    counts.frames = w.pairing.tally.frames;
    counts.exchanges = w.pairing.tally.exchanges;
    counts.crc_failures = w.crc_failures;
    counts.bytes_in_no_frame = w.bytes_in_no_frame;
    counts.answers_left_out = w.kinds.answers_left_out;
    counts.line_errors_known = line_errors_known;
    counts.framing_errors = after.framing - before.framing;
    counts.parity_errors = after.parity - before.parity;
    // A run that listens in ASCII too hears them at their own setting.
    if (!plan_has_framing(run.plan, line_framing::ascii))
        counts.ascii_frames = w.ascii_frames_heard;
    return counts;
}

// A UART set to the wrong format still hands over most characters, and a
// frame may pass its CRC; but it counts a parity or framing error on the
// characters it misreads. Where the port counted more such errors than half
// the frames heard, most frames were misread: the setting is not the bus's,
// whatever exchanges it seemed to hear.
bool mostly_spoilt(const heard_counts& counts)
{
    if (!counts.line_errors_known)
        return false;
    const long long spoilt = static_cast<long long>(counts.framing_errors) + counts.parity_errors;
    return 2 * spoilt > counts.frames;
}

// The addresses the master asked in the window that never answered. Only
// where the line carried exchanges (the setting is the bus's) and only for
// a request heard again: bytes at a wrong setting, or noise, that pass for
// a request now and then never repeat one.
void report_unanswered(run_state& run, const port_sweep& sweep, const line_setting& line)
{
    const traffic_tally& tally = sweep.window.pairing.tally;
    if (tally.exchanges == 0)
        return;
    for (int address = 1; address <= highest_slave_address; ++address) {
        if (tally.asked[address] == 0 || tally.answered[address] || !tally.asked_again[address])
            continue;
        say_never_answered(address, line, run.at_once ? sweep.link.path : nullptr,
                           tally.asked[address]);
        if (run.settings.json)
            json_unanswered(run.shared.out, sweep.link.path, address, line, tally.asked[address]);
    }
}

} // namespace

sweep_end listen_setting(run_state& run, port_sweep& sweep, int index)
{
    const scan_settings& s = run.settings;
    const line_setting& line = sweep.link.line_in_force;
    line_errors before{};
    line_errors after{};
    const bool counted = count_line_errors(sweep.link, before);
    heard_context context{run, sweep, line};
    format_setting_tag(index, sweep.plan->size, line, nullptr, sweep.tag);
    sweep.window.tracing = s.trace;
    sweep.window.trace_port = run.at_once ? sweep.link.path : nullptr;
    sweep.window.capture = s.capture_path != nullptr ? &run.capture : nullptr;
    const heard_handler on_heard{report_heard_kind, keep_latest_answer,
                                 shows_time_left(run) ? show_time_left : nullptr, &context};
    const window_end end =
        listen_window(sweep.window, sweep.link, line, s.listen_ms, s.timeout_ms, on_heard);
    const bool line_errors_known = counted && count_line_errors(sweep.link, after);
    const heard_counts counts = counts_of(run, sweep.window, before, after, line_errors_known);
    {
        shared_line_guard guard(run.shared); // the time left is over
        say_heard_counts(line, run.at_once ? sweep.link.path : nullptr, counts);
        report_unanswered(run, sweep, line);
        if (s.json)
            json_heard_setting(run.shared.out, sweep.link.path, line, counts);
    }
    switch (end) {
    case window_end::interrupted: return sweep_end::interrupted;
    case window_end::port_failed: return sweep_end::port_given_up;
    case window_end::over: break;
    }
    if (s.stop_on_first && counts.exchanges > 0 && !mostly_spoilt(counts))
        return sweep_end::scan_stopped;
    return sweep_end::completed;
}
