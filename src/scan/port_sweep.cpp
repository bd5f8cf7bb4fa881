#include "scan/port_sweep.h"

#include "common/clock.h"
#include "common/signals.h"
#include "listen/classify.h"
#include "port/endpoint.h"
#include "port/port.h"
#include "report/heard.h"
#include "report/json_events.h"
#include "report/port_messages.h"
#include "report/progress.h"
#include "report/run_messages.h"
#include "report/shared_state.h"
#include "scan/address_sweep.h"
#include "scan/alike_units.h"
#include "scan/passive_sweep.h"

#include <cstdint>
#include <cstring>

namespace {

// -S: the first slave found ends the run; ports swept at the same time are
// stopped with it. The caller holds the lock of the run's shared state.
void stop_at_first(run_state& run)
{
    run.shared.stopped = true;
    if (run.at_once)
        request_stop();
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

port_status sweep_each_setting(run_state& run, port_sweep& sweep)
{
    const std::uint64_t port_start_ms = now_ms();
    const port_status swept = run.settings.passive ? port_status::listened : port_status::scanned;
    for (int index = first_setting(run, sweep); index < sweep.plan->size && !stop_requested();
         index = next_setting(run, sweep, index)) {
        if (sweep.plan->size > 1)
            show_setting_header(run, sweep, index, port_start_ms);
        const sweep_end end = run.settings.passive ? listen_setting(run, sweep, index)
                                                   : sweep_addresses(run, sweep, index);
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

// The exchange's trace and capture, for the port at `position`.
void prepare_exchange(run_state& run, port_sweep& sweep, int position)
{
    const scan_settings& s = run.settings;
    sweep.x.tracing = s.trace;
    sweep.x.trace_port = named_port(run, sweep);
    // Asked for, the file is open (one that could not be made ended the run
    // before its first port); its descriptor is read under the capture's
    // lock only, as a failed write may close it while ports run at once.
    sweep.x.capture = s.capture_path != nullptr ? &run.capture : nullptr;
    // Each port's frames on its own interface of the capture file.
    sweep.x.capture_port = position;
    sweep.window.capture_port = position;
}

} // namespace

void prepare_port_sweep(const run_state& run, port_sweep& sweep, int position)
{
    sweep.position = position;
    sweep.map = &run.maps[position];
    sweep.link.options = port_options{run.settings.listed_baud_count > 0, run.settings.rs485};
    sweep.x.transaction = 0;
    sweep.x.ended_us = 0;
}

void sweep_port(run_state& run, port_sweep& sweep, int position)
{
    const scan_settings& s = run.settings;
    const char* path = s.ports[position];
    if (!run.at_once)
        say_port_header(path, position, s.port_count);
    choose_port_plan(run, sweep, path);
    sweep.heard_anything = false;
    if (!open_for_sweep(run, sweep, path))
        return;
    prepare_exchange(run, sweep, position);
    const line_setting& line = sweep.link.line_in_force;
    if (!sweep.link.line_as_asked && sweep.plan->size == 1) {
        shared_line_guard guard(run.shared);
        say_line_not_taken(path, sweep.plan->settings[0], line);
    }
    if (!run.at_once)
        say_banners(run, path, line, sweep.plan->size, on_network(sweep.link));
    begin_alike_units(sweep.answers);
    const port_status status = sweep_each_setting(run, sweep);
    report_alike_units(run, sweep, status);
    close_port(sweep.link);
    report_port(run, sweep, status, std::strerror(sweep.link.open_error));
}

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
