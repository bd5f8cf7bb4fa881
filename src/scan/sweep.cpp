#include "scan/sweep.h"

#include "common/clock.h"
#include "common/signals.h"
#include "exchange/exchange.h"
#include "listen/listener.h"
#include "map/map_device.h"
#include "port/port.h"
#include "report/capture.h"
#include "report/capture_messages.h"
#include "report/found.h"
#include "report/heard.h"
#include "report/json_events.h"
#include "report/output.h"
#include "report/port_messages.h"
#include "report/progress.h"
#include "report/results.h"
#include "report/run_messages.h"
#include "scan/alike_units.h"
#include "scan/identify.h"
#include "scan/parallel.h"
#include "scan/passive_sweep.h"
#include "scan/sweep_state.h"

#include <cstdint>
#include <cstring>

namespace {

// A port whose writes fail this many times in a row is listened to and left.
constexpr int write_errors_before_listening = 3;

register_query query_of(const scan_settings& s)
{
    return register_query{s.input_registers ? read_input_registers : read_holding_registers,
                          s.start_register, s.register_count};
}

scan_outline outline_of(const scan_settings& s)
{
    return scan_outline{s.first_address,  s.last_address,   s.timeout_ms,
                        s.register_count, s.start_register, s.input_registers};
}

// -S: the first slave found ends the run; ports swept at the same time are
// stopped with it.
bool stop_at_first(run_state& run)
{
    if (!run.settings.stop_on_first)
        return false;
    run.shared.stopped = true;
    if (run.at_once)
        request_stop();
    return true;
}

// With --map, maps the tables of the slave just found. The request that
// found it is the one that tells whether it still answers.
void map_found_slave(run_state& run, port_sweep& sweep, int address, const line_setting& line,
                     const exchange_result& found, std::int64_t unanswered_since_us)
{
    const scan_settings& s = run.settings;
    std::uint8_t found_by[request_size];
    build_read_request(address, query_of(s), found_by);
    const map_target target{.port_path = sweep.link.path,
                            .address = address,
                            .line = line,
                            .timeout_ms = s.timeout_ms,
                            .found_by = found_by,
                            .found_by_data = found.outcome == exchange_outcome::answered,
                            .unanswered_since_us = unanswered_since_us,
                            .with_values = s.verbose,
                            .json = s.json,
                            .whole_lines = s.verbose || s.trace || run.at_once,
                            // Ports swept at once have one progress line
                            // for them all.
                            .no_progress = run.at_once && !s.verbose,
                            .name_port = s.parallel,
                            .shared = &run.shared};
    map_slave(sweep.x, sweep.link, s.map, target, *sweep.map, run.shared.out);
}

// Says so of a slave found, and keeps it: its line (or JSON object) and its
// identity written together, whole, as other ports may be writing theirs.
void report_found(run_state& run, port_sweep& sweep, int address, const line_setting& line,
                  const exchange_result& result, bool identified)
{
    const scan_settings& s = run.settings;
    const device_identity* identity = identified ? &sweep.identity : nullptr;
    shared_state_guard guard(run.shared);
    keep_slave(run.shared, seen_slave{.port = sweep.link.path,
                                      .line = line,
                                      .answer = result,
                                      .address = address,
                                      .start_register = s.start_register,
                                      .identity = identity});
    if (s.json) {
        json_slave(run.shared.out, sweep.link.path, address, line, query_of(s).function,
                   s.start_register, result, identity);
        return;
    }
    print_found_slave(run.shared.out, address, line, s.parallel ? sweep.link.path : nullptr,
                      answer_of(s.start_register, result));
    if (identified)
        print_identity(run.shared.out, address, sweep.identity);
}

// Counts, keeps and reports a slave that answered (with values, or with an
// exception that counts); with --identify, asks it who it is first, and with
// --map maps it last. True when the scan stops at it.
bool record_found(run_state& run, port_sweep& sweep, int address, const line_setting& line,
                  const exchange_result& result, std::int64_t unanswered_since_us)
{
    const scan_settings& s = run.settings;
    note_found_unit(sweep.answers, result);
    // Its identity is asked for first, so that the slave's lines are
    // written at once, together.
    const bool identified =
        s.identify
        && (ask_identity(sweep.x, sweep.link, address, s.timeout_ms, sweep.identity),
            !stop_requested());
    report_found(run, sweep, address, line, result, identified);
    if (s.map.wanted && !stop_requested())
        map_found_slave(run, sweep, address, line, result, unanswered_since_us);
    shared_state_guard guard(run.shared); // the run's state, shared by ports swept at once
    return stop_at_first(run);
}

bool counts_as_device(const scan_settings& s, const exchange_result& result)
{
    return s.count_exceptions && !gateway_exception(result.exception_code);
}

void report_refused(const run_state& run, const port_sweep& sweep, const exchange_result& result)
{
    if (run.settings.verbose)
        print_refused_answer(result, on_network(sweep.link));
}

// Reads the registers of `address`, and asks again while it stays silent or
// its reply is refused, up to the retries asked for, each time after the
// silence. An exception is an answer and is not asked again.
// `unanswered_since_us`: when the first attempt that got no reply went out
// (0: none did), whose reply may yet come.
const exchange_result& ask_address(const run_state& run, port_sweep& sweep, int address,
                                   bool silence_follows, std::int64_t& unanswered_since_us)
{
    const scan_settings& s = run.settings;
    std::uint8_t request[request_size];
    build_read_request(address, query_of(s), request);
    const int length = static_cast<int>(request_size);
    // Only the last attempt may go on waiting through the silence after
    // it: before each retry the silence is kept in full.
    const exchange_result* result =
        &ask(sweep.x, sweep.link, request, length, s.timeout_ms, silence_follows && s.retries == 0);
    unanswered_since_us = 0;
    for (int attempt = 0; attempt < s.retries && !stop_requested(); ++attempt) {
        if (result->outcome == exchange_outcome::invalid_reply)
            report_refused(run, sweep, *result);
        else if (result->outcome != exchange_outcome::silent)
            break;
        if (unanswered_since_us == 0)
            unanswered_since_us = sweep.x.transmitted_us;
        pause_after_exchange(sweep.x, sweep.link);
        const bool last = attempt + 1 == s.retries;
        result = &ask(sweep.x, sweep.link, request, length, s.timeout_ms, silence_follows && last);
    }
    return *result;
}

// Writes that keep failing: the port is listened to (only a serial line has
// traffic of its own to hear) and given up.
sweep_end give_up_on_writes(port_sweep& sweep, const line_setting& line)
{
    if (!on_network(sweep.link))
        sweep.heard_anything = busy_line_listener(sweep.link, line, sweep.heard);
    return stop_requested() ? sweep_end::interrupted : sweep_end::port_given_up;
}

// Where the sweep is: its own line, rewritten in place (one line per address
// with -v or a trace); with several ports at once one line for them all,
// unless each address has its line anyway.
void show_progress(run_state& run, const port_sweep& sweep, int position, int count, int address)
{
    const bool whole_lines = run.settings.verbose || run.settings.trace;
    if (run.at_once && !whole_lines)
        note_port_progress(run.shared, sweep.position, position, count);
    else
        print_address_progress(sweep.tag, position, count, address, whole_lines);
}

sweep_end sweep_setting(run_state& run, port_sweep& sweep, int index)
{
    const scan_settings& s = run.settings;
    const line_setting& line = sweep.link.line_in_force;
    format_setting_tag(index, sweep.plan->size, line, run.at_once ? sweep.link.path : nullptr,
                       sweep.tag);
    const int address_count = s.last_address - s.first_address + 1;
    int write_error_streak = 0;
    for (int address = s.first_address; address <= s.last_address; ++address) {
        // A stop that came during the silence or the identification of the
        // slave before: not one more request, not one more wait.
        if (stop_requested())
            return sweep_end::interrupted;
        show_progress(run, sweep, address - s.first_address + 1, address_count, address);
        // After the setting's last address comes a line change, which lets
        // the line settle, or the close: no silence needs keeping there.
        const bool last = address == s.last_address;
        // A copy: asking the slave who it is reuses the exchange.
        std::int64_t unanswered_since_us = 0;
        const exchange_result result = ask_address(run, sweep, address, !last, unanswered_since_us);
        // Asked to stop: whatever the exchange was cut short at says nothing.
        if (stop_requested())
            return sweep_end::interrupted;
        switch (result.outcome) {
        case exchange_outcome::write_failed:
            say_write_error(address, result);
            if (++write_error_streak == write_errors_before_listening)
                return give_up_on_writes(sweep, line);
            continue; // nothing went out, so there is no silence to keep
        case exchange_outcome::answered:
            if (record_found(run, sweep, address, line, result, unanswered_since_us))
                return sweep_end::scan_stopped;
            break;
        case exchange_outcome::exception_reply:
            if (!counts_as_device(s, result)) {
                report_refused(run, sweep, result);
                break;
            }
            if (record_found(run, sweep, address, line, result, unanswered_since_us))
                return sweep_end::scan_stopped;
            break;
        case exchange_outcome::invalid_reply: report_refused(run, sweep, result); break;
        case exchange_outcome::silent:
        case exchange_outcome::read_failed: break;
        case exchange_outcome::connection_lost:
            // ask() connected again once, and asked again: a second break
            // ends the port. A connect cut short by a stop is no fault of
            // the gateway.
            return stop_requested() ? sweep_end::interrupted : sweep_end::port_given_up;
        }
        if (!last)
            pause_after_exchange(sweep.x, sweep.link);
        write_error_streak = 0;
    }
    return sweep_end::completed;
}

// With several ports swept at once, the lines about one name it.
const char* named_port(const run_state& run, const port_sweep& sweep)
{
    return run.at_once ? sweep.link.path : nullptr;
}

void say_setting_skipped(run_state& run, const port_sweep& sweep, const line_setting& line)
{
    shared_line_guard guard(run.shared);
    say_line_change_failed(line, named_port(run, sweep));
}

// Moves to the next setting of the plan that the port takes, whole: one it
// refused, or took only part of, is not swept, as nothing found there could
// be named. Returns the plan's size when none is left.
int next_setting(run_state& run, port_sweep& sweep, int index)
{
    for (++index; index < sweep.plan->size && !stop_requested(); ++index) {
        const line_setting& line = sweep.plan->settings[index];
        if (set_line(sweep.link, line) == line_change::in_force)
            break;
        say_setting_skipped(run, sweep, line);
    }
    return index;
}

// The plan's first setting was set when the port was opened; in a plan of
// several, one the port did not take whole is skipped as a later one is.
// A port given one setting alone is swept at whatever it runs at.
int first_setting(run_state& run, port_sweep& sweep)
{
    if (sweep.link.line_as_asked || sweep.plan->size == 1)
        return 0;
    say_setting_skipped(run, sweep, sweep.plan->settings[0]);
    return next_setting(run, sweep, 0);
}

void show_setting_header(run_state& run, const port_sweep& sweep, int index,
                         std::uint64_t port_start_ms)
{
    shared_line_guard guard(run.shared);
    // Listening may take hours: its times are shown with an hour field.
    print_setting_header(index, sweep.plan->size, sweep.link.line_in_force, named_port(run, sweep),
                         port_start_ms, run.eta_seconds, run.settings.passive);
}

port_status sweep_port(run_state& run, port_sweep& sweep)
{
    const std::uint64_t port_start_ms = now_ms();
    const port_status swept = run.settings.passive ? port_status::listened : port_status::scanned;
    for (int index = first_setting(run, sweep); index < sweep.plan->size && !stop_requested();
         index = next_setting(run, sweep, index)) {
        if (sweep.plan->size > 1)
            show_setting_header(run, sweep, index, port_start_ms);
        const sweep_end end = run.settings.passive ? listen_setting(run, sweep, index)
                                                   : sweep_setting(run, sweep, index);
        switch (end) {
        case sweep_end::completed: break;
        case sweep_end::scan_stopped: {
            shared_state_guard guard(run.shared); // the run's state, shared by ports swept at once
            stop_at_first(run);
            return swept;
        }
        case sweep_end::port_given_up: {
            shared_line_guard guard(run.shared);
            say_port_given_up(sweep.link.path);
            return port_status::given_up;
        }
        case sweep_end::interrupted: return port_status::interrupted;
        }
    }
    return stop_requested() ? port_status::interrupted : swept;
}

// The port's end for --json: how it went, and why when it could not be
// scanned or was given up.
void report_port(run_state& run, const port_sweep& sweep, port_status status, const char* error)
{
    if (!run.settings.json)
        return;
    const char* traffic = sweep.heard_anything ? traffic_label(sweep.heard) : nullptr;
    shared_state_guard guard(run.shared);
    json_port(run.shared.out, sweep.link.path, status, error, traffic);
}

// A network port whose every unit answered alike holds one device that
// ignores the unit identifier rather than a bus: said once its sweep is over.
void report_alike_units(run_state& run, const port_sweep& sweep, port_status status)
{
    const scan_settings& s = run.settings;
    const int unit_count = s.last_address - s.first_address + 1;
    if (status == port_status::scanned && on_network(sweep.link)
        && every_unit_alike(sweep.answers, unit_count)) {
        shared_state_guard guard(run.shared);
        say_unit_identifier_ignored(run.shared.out, sweep.link.path, unit_count, s.json);
    }
}

skip_reason skip_reason_of(port_opening opening)
{
    switch (opening) {
    case port_opening::in_use: return skip_reason::in_use;
    case port_opening::cannot_connect: return skip_reason::cannot_connect;
    case port_opening::rs485_refused: return skip_reason::rs485_refused;
    default: return skip_reason::cannot_open;
    }
}

// A serial port says why it cannot be opened (or set) as it opens, which
// takes no time: under the shared lock, on lines of their own. A gateway's
// connect may take a second and says nothing itself.
port_opening open_link(run_state& run, port_sweep& sweep, const char* path)
{
    const int timeout_ms = run.settings.timeout_ms;
    if (kind_of_port(path) != port_kind::serial)
        return open_port(sweep.link, path, sweep.plan->settings[0], timeout_ms);
    shared_line_guard guard(run.shared);
    return open_port(sweep.link, path, sweep.plan->settings[0], timeout_ms);
}

// Opens the port; says why not, and returns false, when it cannot be had.
bool open_for_sweep(run_state& run, port_sweep& sweep, const char* path)
{
    const port_opening opening = open_link(run, sweep, path);
    if (opening == port_opening::opened)
        return true;
    // A lookup or a connect cut short by a stop: the run was interrupted,
    // the gateway did nothing wrong.
    if (opening == port_opening::cannot_connect && stop_requested()) {
        report_port(run, sweep, port_status::interrupted, nullptr);
        return false;
    }
    const char* why = opening == port_opening::cannot_connect ? sweep.link.open_failure
                      : opening == port_opening::in_use       ? nullptr
                                                        : std::strerror(sweep.link.open_error);
    {
        shared_line_guard guard(run.shared);
        say_skipping(path, skip_reason_of(opening),
                     opening == port_opening::cannot_open ? nullptr : why);
    }
    report_port(run, sweep,
                opening == port_opening::in_use ? port_status::in_use : port_status::cannot_open,
                why);
    return false;
}

// A gateway is swept once, and its slaves are shown "at tcp"; -b's baud is
// that of the bus behind a transparent converter.
void choose_port_plan(const run_state& run, port_sweep& sweep, const char* path)
{
    sweep.plan = &run.plan;
    if (const char* label = network_label(kind_of_port(path))) {
        sweep.network_plan.size = 1;
        sweep.network_plan.settings[0] = line_setting{run.settings.line.baud, 0, 0, 0, label};
        sweep.plan = &sweep.network_plan;
    }
}

// What the port will be swept (or listened to) at: its banners.
void say_banners(const run_state& run, const char* path, const line_setting& line, int plan_size,
                 bool network)
{
    const scan_settings& s = run.settings;
    if (s.passive)
        say_listening_banners(path, line, plan_size, s.listen_ms, run.eta_seconds);
    else
        say_port_banners(path, outline_of(s), line, plan_size, network, run.plan.size,
                         run.eta_seconds);
}

// With several ports swept at once, every port's header and banners come
// first, in the order of the ports, before any of them is opened: each
// port's thread then names its port in whatever it says.
void announce_ports_at_once(const run_state& run)
{
    const scan_settings& s = run.settings;
    for (int position = 0; position < s.port_count; ++position) {
        const char* path = s.ports[position];
        const char* label = network_label(kind_of_port(path));
        say_port_header(path, position, s.port_count);
        if (label != nullptr)
            say_banners(run, path, line_setting{s.line.baud, 0, 0, 0, label}, 1, true);
        else
            say_banners(run, path, run.plan.settings[0], run.plan.size, false);
    }
}

void scan_port(run_state& run, port_sweep& sweep, int position)
{
    const scan_settings& s = run.settings;
    const char* path = s.ports[position];
    if (!run.at_once)
        say_port_header(path, position, s.port_count);
    choose_port_plan(run, sweep, path);
    sweep.heard_anything = false;
    if (!open_for_sweep(run, sweep, path))
        return;
    sweep.x.tracing = s.trace;
    sweep.x.trace_port = named_port(run, sweep);
    // Asked for, the file is open (one that could not be made ended the run
    // before its first port); its descriptor is read under the capture's
    // lock only, as a failed write may close it while ports run at once.
    sweep.x.capture = s.capture_path != nullptr ? &run.capture : nullptr;
    // Each port's frames on its own interface of the capture file.
    sweep.x.capture_interface = position;
    sweep.window.capture_interface = position;
    const line_setting& line = sweep.link.line_in_force;
    if (!sweep.link.line_as_asked && sweep.plan->size == 1) {
        shared_line_guard guard(run.shared);
        say_line_not_taken(path, sweep.plan->settings[0], line);
    }
    if (!run.at_once)
        say_banners(run, path, line, sweep.plan->size, on_network(sweep.link));
    begin_alike_units(sweep.answers);
    const port_status status = sweep_port(run, sweep);
    report_alike_units(run, sweep, status);
    close_port(sweep.link);
    report_port(run, sweep, status, std::strerror(sweep.link.open_error));
}

void prepare_sweep(const run_state& run, port_sweep& sweep, int position)
{
    sweep.position = position;
    sweep.map = &run.maps[position];
    sweep.link.options = port_options{run.settings.listed_baud_count > 0, run.settings.rs485};
    sweep.x.transaction = 0;
    sweep.x.ended_us = 0;
}

// One port's thread, with --parallel: its sweep, on its own stack.
void sweep_port_at_once(void* context, int position)
{
    run_state& run = *static_cast<run_state*>(context);
    port_sweep sweep;
    prepare_sweep(run, sweep, position);
    scan_port(run, sweep, position);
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
    if (s.passive) // a listening run may take hours
        format_duration(elapsed_seconds_since(run_start_ms), elapsed_text, sizeof elapsed_text);
    else
        format_mmss(elapsed_seconds_since(run_start_ms), elapsed_text, sizeof elapsed_text);
    if (scan_results_wanted(run.shared.results, run.plan.size, s.summary_report, s.port_count))
        print_scan_results(run.shared.results);
    const run_end how = interrupted(run)     ? run_end::interrupted
                        : run.shared.stopped ? run_end::stopped
                                             : run_end::done;
    say_run_end(how, run.shared.total_found, elapsed_text);
    if (s.json && run.shared.results.left_out > 0)
        json_table_full(run.shared.out, max_result_rows, run.shared.results.left_out);
    if (s.json)
        json_done(run.shared.out, run.shared.total_found, static_cast<long long>(elapsed_ms),
                  run.shared.stopped, interrupted(run));
    flush_results(run.shared.out);
    return exit_status(run);
}

} // namespace

int run_scan(const scan_settings& settings, const scan_plan& plan, results_table& results,
             map_storage* maps, port_threads& threads)
{
    // The capture file is made before anything is said or opened: a file
    // that cannot be made ends the run before it begins.
    capture_file capture;
    if (!open_capture(capture, settings.capture_path, settings.ports, settings.port_count))
        return 1;
    if (settings.passive)
        say_listening_run_start();
    else
        say_run_start(outline_of(settings));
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
    if (run.at_once) {
        announce_ports_at_once(run);
        if (!run_at_once(threads, settings.port_count, sweep_port_at_once, &run))
            say_threads_refused();
        // The table as a run of one port after the other has it.
        order_rows_by_port(results, settings.ports, settings.port_count);
        return finish_run(run, run_start_ms);
    }
    port_sweep sweep;
    prepare_sweep(run, sweep, 0);
    for (int position = 0;
         position < settings.port_count && !run.shared.stopped && !stop_requested(); ++position)
        scan_port(run, sweep, position);
    return finish_run(run, run_start_ms);
}
