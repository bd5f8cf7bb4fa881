#include "scan/address_sweep.h"

#include "common/signals.h"
#include "exchange/exchange.h"
#include "listen/listener.h"
#include "map/map_device.h"
#include "modbus/rtu_frame.h"
#include "port/port.h"
#include "report/found.h"
#include "report/json_events.h"
#include "report/port_messages.h"
#include "report/progress.h"
#include "report/shared_state.h"
#include "scan/alike_units.h"
#include "scan/identify.h"

#include <cstdint>

namespace {

// A port whose writes fail this many times in a row is listened to and left.
constexpr int write_errors_before_listening = 3;

register_query query_of(const scan_settings& s)
{
    return register_query{s.input_registers ? read_input_registers : read_holding_registers,
                          s.start_register, s.register_count};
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
// --map maps it last. True when the scan stops at it (-S): the port's sweep
// ends the run.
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
    return s.stop_on_first;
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

// What a request that went out brought: a slave found, an answer refused,
// or nothing. `completed` when the sweep goes on to the next address.
sweep_end act_on_reply(run_state& run, port_sweep& sweep, int address, const line_setting& line,
                       const exchange_result& result, std::int64_t unanswered_since_us)
{
    switch (result.outcome) {
    case exchange_outcome::exception_reply:
        if (!counts_as_device(run.settings, result)) {
            report_refused(run, sweep, result);
            return sweep_end::completed;
        }
        [[fallthrough]];
    case exchange_outcome::answered:
        return record_found(run, sweep, address, line, result, unanswered_since_us)
                   ? sweep_end::scan_stopped
                   : sweep_end::completed;
    case exchange_outcome::invalid_reply: report_refused(run, sweep, result); break;
    case exchange_outcome::write_failed: // the sweep's own count of them decides
    case exchange_outcome::silent:
    case exchange_outcome::read_failed: break;
    case exchange_outcome::connection_lost:
        // ask() connected again once, and asked again: a second break ends
        // the port. A connect cut short by a stop is no fault of the
        // gateway.
        return stop_requested() ? sweep_end::interrupted : sweep_end::port_given_up;
    }
    return sweep_end::completed;
}

} // namespace

sweep_end sweep_addresses(run_state& run, port_sweep& sweep, int index)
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
        if (result.outcome == exchange_outcome::write_failed) {
            say_write_error(address, result);
            if (++write_error_streak == write_errors_before_listening)
                return give_up_on_writes(sweep, line);
            continue; // nothing went out, so there is no silence to keep
        }
        write_error_streak = 0;
        const sweep_end end = act_on_reply(run, sweep, address, line, result, unanswered_since_us);
        if (end != sweep_end::completed)
            return end;
        if (!last)
            pause_after_exchange(sweep.x, sweep.link);
    }
    return sweep_end::completed;
}
