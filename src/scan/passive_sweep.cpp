#include "scan/passive_sweep.h"

#include "report/found.h"
#include "report/heard.h"
#include "report/json_events.h"
#include "report/output.h"
#include "report/progress.h"
#include "report/results.h"

namespace {

// What the window's handler needs to report a slave heard.
struct heard_context {
    run_state& run;
    port_sweep& sweep;
    const line_setting& line;
};

void report_heard_slave(void* context, const heard_slave& slave)
{
    auto& c = *static_cast<heard_context*>(context);
    run_state& run = c.run;
    output_guard guard;
    ++run.total_found;
    add_found_slave(run.results, c.sweep.link.path, slave.address, c.line, slave.start_register,
                    slave.result);
    if (run.settings.json)
        json_heard_slave(run.out, c.sweep.link.path, slave.address, c.line, slave.function,
                         slave.start_register, slave.result);
    else
        print_heard_slave(run.out, slave.address, c.line,
                          run.settings.parallel ? c.sweep.link.path : nullptr, slave.function,
                          answer_of(slave.start_register, slave.result));
}

heard_counts counts_of(const passive_window& w, const line_errors& before, const line_errors& after,
                       bool line_errors_known)
{
    heard_counts counts{};
    counts.listened_ms = w.listened_us / 1000;
    counts.frames = w.pairing.tally.frames;
    counts.exchanges = w.pairing.tally.exchanges;
    counts.crc_failures = w.crc_failures;
    counts.stray_bytes = w.stray_bytes;
    counts.line_errors_known = line_errors_known;
    counts.framing_errors = after.framing - before.framing;
    counts.parity_errors = after.parity - before.parity;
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

// The addresses the master asked in the window that never answered.
void report_unanswered(run_state& run, const port_sweep& sweep, const line_setting& line)
{
    const traffic_tally& tally = sweep.window.pairing.tally;
    for (int address = 1; address <= highest_slave_address; ++address) {
        if (tally.asked[address] == 0 || tally.answered[address])
            continue;
        say_never_answered(address, line, tally.asked[address]);
        if (run.settings.json)
            json_unanswered(run.out, sweep.link.path, address, line, tally.asked[address]);
    }
}

} // namespace

sweep_end listen_setting(run_state& run, port_sweep& sweep)
{
    const scan_settings& s = run.settings;
    const line_setting& line = sweep.link.line_in_force;
    line_errors before{};
    line_errors after{};
    const bool counted = count_line_errors(sweep.link, before);
    heard_context context{run, sweep, line};
    sweep.window.tracing = s.trace;
    sweep.window.trace_port = run.at_once ? sweep.link.path : nullptr;
    sweep.window.capture = s.capture_path != nullptr ? &run.capture : nullptr;
    const window_end end = listen_window(sweep.window, sweep.link, line, s.listen_ms, s.timeout_ms,
                                         heard_handler{report_heard_slave, &context});
    const bool line_errors_known = counted && count_line_errors(sweep.link, after);
    const heard_counts counts = counts_of(sweep.window, before, after, line_errors_known);
    {
        output_guard guard;
        say_heard_counts(line, counts);
        report_unanswered(run, sweep, line);
        if (s.json)
            json_heard_setting(run.out, sweep.link.path, line, counts);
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
