#include "scan/scan_driver.h"

#include "common/clock.h"
#include "common/escape.h"
#include "common/signals.h"
#include "ident/identify.h"
#include "link/rtu_link.h"
#include "net/endpoint.h"
#include "report/alike_units.h"
#include "report/json_events.h"
#include "report/output.h"
#include "report/progress.h"
#include "report/results.h"
#include "traffic/listener.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The plan of a gateway, where no line setting applies: one sweep.
scan_plan network_plan{};

// The answers of the port's sweep, to tell a device that ignores the unit
// identifier from a gateway with a slave at every unit.
alike_units port_answers{};

// A port whose writes fail this many times in a row is listened to and left.
constexpr int write_errors_before_listening = 3;

enum class sweep_end { completed, port_given_up, scan_stopped, interrupted };

struct scan_run {
    const scan_settings& settings;
    const scan_plan& plan;
    // The plan of the port being scanned: the run's, or for a port reached
    // over the network, where no line setting applies, one sweep.
    const scan_plan* port_plan;
    rtu_link link;
    int total_found;
    bool stopped;
    int eta_seconds;
    char tag[combination_tag_size];
    // What the listener heard on the port given up last.
    bool heard_anything;
    traffic_kind heard;
};

void print_progress(const scan_run& run, int address)
{
    const scan_settings& s = run.settings;
    const int position = address - s.first_address + 1;
    const int address_count = s.last_address - s.first_address + 1;
    // A trace runs between the progress lines, so it needs them whole.
    if (s.verbose || s.trace)
        std::fprintf(stderr, "%s[%d/%d] Trying address %d...\n", run.tag, position, address_count,
                     address);
    else
        std::fprintf(stderr, "\r%s[%d/%d] Scanning address %d...    ", run.tag, position,
                     address_count, address);
}

void print_write_error(int address, const probe_result& result)
{
    if (result.bytes_written >= 0) {
        std::fprintf(stderr, "\nWrite error at address %d: short write (%d of %zu bytes)\n",
                     address, result.bytes_written, request_size);
        return;
    }
    std::fprintf(stderr, "\nWrite error at address %d: %s\n", address,
                 std::strerror(result.error_number));
}

register_query query_of(const scan_settings& s)
{
    return register_query{s.input_registers ? read_input_registers : read_holding_registers,
                          s.start_register, s.register_count};
}

// The found-slave line goes to standard output alone and is flushed at once,
// so whatever reads the pipe sees each slave the moment it answers.
void print_found_slave(int address, const line_format& line, int start_register,
                       const probe_result& result)
{
    if (line.network != nullptr)
        std::printf("Found slave %3d at %s:", address, line.network);
    else
        std::printf("Found slave %3d at %d-%c%c%c:", address, line.baud, data_bits_char(line),
                    parity_char(line), stop_bits_char(line));
    if (result.outcome == probe_outcome::exception_reply)
        std::printf(" exception %d (%s)", result.exception_code,
                    exception_name(result.exception_code));
    for (int i = 0; i < result.value_count; ++i)
        std::printf(" [%lld]=%u", static_cast<long long>(start_register) + i,
                    unsigned{result.values[i]});
    std::putchar('\n');
    flush_results();
}

void print_identity(int address, const device_identity& identity)
{
    static char text[identity_text_size];
    std::printf("Identity of slave %3d: %s\n", address,
                format_identity(identity, text, sizeof text));
    flush_results();
}

// Counts, keeps and reports a slave that answered (with values, or with an
// exception that counts); with --identify, asks it who it is first. True
// when the scan stops at it.
bool record_found(scan_run& run, int address, const line_format& line, const probe_result& result)
{
    const scan_settings& s = run.settings;
    ++run.total_found;
    note_found_unit(port_answers, result);
    add_found_slave(run.link.port_path, address, line, s.start_register, result);
    std::fputc('\n', stderr); // ends the open progress line
    if (!s.json)
        print_found_slave(address, line, s.start_register, result);
    static device_identity identity;
    const bool identified =
        s.identify && (ask_identity(run.link, address, s.timeout_ms, identity), !stop_requested());
    if (identified) {
        set_last_identity(identity);
        if (!s.json)
            print_identity(address, identity);
    }
    if (s.json)
        json_slave(run.link.port_path, address, line, query_of(s).function, s.start_register,
                   result, identified ? &identity : nullptr);
    return s.stop_on_first;
}

bool counts_as_device(const scan_settings& s, const probe_result& result)
{
    return s.count_exceptions && !gateway_exception(result.exception_code);
}

// A well-formed exception through a gateway (11: no device answered) is
// named, as the trace names it; on a serial line it stays a reply that was
// not accepted.
void report_refused(const scan_run& run, const probe_result& result)
{
    if (!run.settings.verbose)
        return;
    if (result.outcome == probe_outcome::exception_reply && run.link.kind != port_kind::serial)
        std::fprintf(stderr, " -- exception %d (%s)\n", result.exception_code,
                     exception_name(result.exception_code));
    else
        std::fprintf(stderr, " -- got %d bytes but invalid response\n", result.bytes_received);
}

// Probes `address`, and asks again while it stays silent or its reply is
// refused, up to the retries asked for, each time after the pause. An
// exception is an answer and is not asked again.
probe_result ask_address(scan_run& run, int address)
{
    const scan_settings& s = run.settings;
    probe_result result = probe_address(run.link, address, query_of(s), s.timeout_ms);
    for (int attempt = 0; attempt < s.retries && !stop_requested(); ++attempt) {
        if (result.outcome == probe_outcome::invalid_reply)
            report_refused(run, result);
        else if (result.outcome != probe_outcome::silent)
            break;
        pause_after_probe(run.link);
        result = probe_address(run.link, address, query_of(s), s.timeout_ms);
    }
    return result;
}

sweep_end sweep_combination(scan_run& run, int index, std::uint64_t port_start_ms)
{
    const scan_settings& s = run.settings;
    const scan_plan& plan = *run.port_plan;
    const line_format& line = plan.entries[index];
    if (plan.size > 1)
        print_combination_header(index, plan.size, line, port_start_ms, run.eta_seconds);
    format_combination_tag(index, plan.size, line, run.tag);
    int write_error_streak = 0;
    for (int address = s.first_address; address <= s.last_address; ++address) {
        // A stop that came during the pause or the identification of the
        // slave before: not one more request, not one more wait.
        if (stop_requested())
            return sweep_end::interrupted;
        print_progress(run, address);
        const probe_result result = ask_address(run, address);
        // Asked to stop: whatever the probe was cut short at says nothing.
        if (stop_requested())
            return sweep_end::interrupted;
        switch (result.outcome) {
        case probe_outcome::write_failed:
            print_write_error(address, result);
            if (++write_error_streak == write_errors_before_listening) {
                // Only a serial line has traffic of its own to listen to.
                if (run.link.kind == port_kind::serial)
                    run.heard_anything =
                        busy_line_listener(run.link.port_fd, run.link.port_path, line, run.heard);
                return stop_requested() ? sweep_end::interrupted : sweep_end::port_given_up;
            }
            continue; // nothing went out, so there is no silence to keep
        case probe_outcome::answered:
            if (record_found(run, address, line, result))
                return sweep_end::scan_stopped;
            break;
        case probe_outcome::exception_reply:
            if (!counts_as_device(s, result)) {
                report_refused(run, result);
                break;
            }
            if (record_found(run, address, line, result))
                return sweep_end::scan_stopped;
            break;
        case probe_outcome::invalid_reply: report_refused(run, result); break;
        case probe_outcome::silent:
        case probe_outcome::read_failed: break;
        case probe_outcome::connection_lost:
            // Connected again once, the address is asked again; a second
            // break ends the port. A connect cut short by a stop is no
            // fault of the gateway.
            if (!reconnect_port(run.link, s.timeout_ms))
                return stop_requested() ? sweep_end::interrupted : sweep_end::port_given_up;
            --address;
            continue;
        }
        pause_after_probe(run.link);
        write_error_streak = 0;
    }
    return sweep_end::completed;
}

// Moves to the next plan entry whose line the port accepts; returns the plan
// size when none is left.
int next_combination(scan_run& run, int index)
{
    for (++index; index < run.port_plan->size && !stop_requested(); ++index) {
        const line_format& line = run.port_plan->entries[index];
        if (reconfigure_line(run.link, line))
            break;
        std::fprintf(stderr, "Failed to reconfigure port to %d-%c%c%c\n", line.baud,
                     data_bits_char(line), parity_char(line), stop_bits_char(line));
    }
    return index;
}

const line_format& line_of(const scan_run& run)
{
    return run.port_plan->entries[0];
}

void print_port_banners(const scan_run& run, const char* port)
{
    const scan_settings& s = run.settings;
    if (line_of(run).network != nullptr) {
        if (run.plan.size > 1)
            std::fprintf(stderr,
                         "kortel: %s is reached over the network, where no line setting "
                         "applies: it is swept once\n",
                         port);
        std::fprintf(stderr, "kortel: scanning %s %s, addresses %d-%d, timeout %dms\n", port,
                     line_of(run).network, s.first_address, s.last_address, s.timeout_ms);
    } else if (run.plan.size == 1) {
        const line_format& line = run.plan.entries[0];
        std::fprintf(stderr, "kortel: scanning %s %d-%c%c%c, addresses %d-%d, timeout %dms\n", port,
                     line.baud, data_bits_char(line), parity_char(line), stop_bits_char(line),
                     s.first_address, s.last_address, s.timeout_ms);
    } else {
        print_plan_banners(port, s, run.plan.size, run.eta_seconds);
    }
    std::fprintf(stderr, "kortel: reading %d %sregister(s) starting at %d\n\n", s.register_count,
                 s.input_registers ? "input " : "", s.start_register);
}

// The port's end for --json: how it went, and why when it could not be
// scanned or was given up.
void report_port(const scan_run& run, const char* port, port_status status)
{
    if (!run.settings.json)
        return;
    const char* traffic = run.heard_anything ? traffic_label(run.heard) : nullptr;
    json_port(port, status, std::strerror(run.link.open_error), traffic);
}

void report_connect_failure(const scan_run& run, const char* port)
{
    if (run.settings.json)
        json_port(port, port_status::cannot_open, run.link.open_failure, nullptr);
}

port_status sweep_port(scan_run& run, const char* port)
{
    const std::uint64_t port_start_ms = now_ms();
    for (int index = 0; index < run.port_plan->size && !stop_requested();
         index = next_combination(run, index)) {
        switch (sweep_combination(run, index, port_start_ms)) {
        case sweep_end::completed: break;
        case sweep_end::scan_stopped: run.stopped = true; return port_status::scanned;
        case sweep_end::port_given_up:
            std::fprintf(stderr, "kortel: skipping port %s.\n", port);
            return port_status::given_up;
        case sweep_end::interrupted: return port_status::interrupted;
        }
    }
    return stop_requested() ? port_status::interrupted : port_status::scanned;
}

// A network port whose every unit answered alike holds one device that
// ignores the unit identifier rather than a bus: said once its sweep is over.
void report_alike_units(const scan_run& run, const char* port, port_status status)
{
    const scan_settings& s = run.settings;
    const int unit_count = s.last_address - s.first_address + 1;
    if (status == port_status::scanned && run.link.kind != port_kind::serial
        && every_unit_alike(port_answers, unit_count))
        report_unit_identifier_ignored(port, unit_count, s.json);
}

void scan_port(scan_run& run, int position)
{
    const scan_settings& s = run.settings;
    const char* port = s.ports[position];
    if (s.port_count != 1)
        std::fprintf(stderr, "\n=== Port %s [%d/%d] ===\n", port, position + 1, s.port_count);
    // A gateway is swept once, and its slaves are shown "at tcp"; -b's baud
    // is that of the bus behind a transparent converter.
    run.port_plan = &run.plan;
    if (const char* label = network_label(kind_of_port(port))) {
        network_plan.size = 1;
        network_plan.entries[0] = line_format{s.line.baud, 0, 0, 0, label};
        run.port_plan = &network_plan;
    }
    switch (open_port(run.link, port, run.port_plan->entries[0], s.timeout_ms)) {
    case port_opening::opened: break;
    case port_opening::cannot_open:
        std::fprintf(stderr, "kortel: skipping %s (cannot open)\n", port);
        report_port(run, port, port_status::cannot_open);
        return;
    case port_opening::in_use:
        std::fprintf(stderr, "kortel: skipping %s (in use by another program)\n", port);
        report_port(run, port, port_status::in_use);
        return;
    case port_opening::cannot_connect: {
        // A lookup or a connect cut short by a stop: the run was
        // interrupted, the gateway did nothing wrong.
        if (stop_requested()) {
            report_port(run, port, port_status::interrupted);
            return;
        }
        char shown[512];
        std::fprintf(stderr, "kortel: skipping %s (cannot connect: %s)\n", port,
                     escape_text(run.link.open_failure, shown, sizeof shown));
        run.link.open_error = 0;
        report_connect_failure(run, port);
        return;
    }
    case port_opening::rs485_refused:
        std::fprintf(stderr, "kortel: skipping %s (RS-485 mode: %s)\n", port,
                     std::strerror(run.link.open_error));
        report_port(run, port, port_status::cannot_open);
        return;
    }
    run.link.tracing = s.trace;
    run.heard_anything = false;
    print_port_banners(run, port);
    begin_alike_units(port_answers);
    const port_status status = sweep_port(run, port);
    report_alike_units(run, port, status);
    close_port(run.link);
    report_port(run, port, status);
}

// 0 when a slave was found, 1 when none was; 2 when the slaves found could
// not be written; 128 + the signal's number when a signal ended the run.
int exit_status(const scan_run& run)
{
    if (stop_signal() != 0)
        return 128 + stop_signal();
    if (results_lost())
        return 2;
    return run.total_found > 0 ? 0 : 1;
}

int finish_run(const scan_run& run, std::uint64_t run_start_ms)
{
    const std::uint64_t elapsed_ms = now_ms() - run_start_ms;
    char elapsed_text[16];
    format_mmss(elapsed_seconds_since(run_start_ms), elapsed_text, sizeof elapsed_text);
    const scan_settings& s = run.settings;
    if (scan_results_wanted(run.plan.size, s.summary_report, s.port_count))
        print_scan_results();
    if (stop_requested())
        std::fprintf(stderr, "\n\nkortel: interrupted. Found %d device(s) in %s.\n",
                     run.total_found, elapsed_text);
    else if (run.stopped)
        std::fprintf(stderr, "\n\nkortel: stopped (-S). Found %d device(s) in %s.\n",
                     run.total_found, elapsed_text);
    else
        std::fprintf(stderr, "\n\nkortel: done in %s. Found %d device(s).\n", elapsed_text,
                     run.total_found);
    if (s.json)
        json_done(run.total_found, static_cast<long long>(elapsed_ms), run.stopped,
                  stop_requested());
    flush_results();
    return exit_status(run);
}

} // namespace

int run_scan(const scan_settings& settings, const scan_plan& plan)
{
    std::fprintf(stderr,
                 "kortel: scanning for Modbus RTU slaves (addresses %d-%d).\n"
                 "kortel: use only on ports where Modbus sensors are expected.\n\n",
                 settings.first_address, settings.last_address);
    // Said first, so that a script knows at once which ports it will not
    // hear of; the text output keeps its silence about them.
    if (settings.json)
        for_each_unscanned_port(settings, json_port_not_scanned);
    const std::uint64_t run_start_ms = now_ms();
    scan_run run{settings, plan, &plan, rtu_link{}, 0, false, 0, {}, false, traffic_kind{}};
    run.eta_seconds = estimate_eta(settings, plan.size);
    run.link.beyond_115200 = settings.listed_baud_count > 0;
    run.link.rs485 = settings.rs485;
    for (int position = 0; position < settings.port_count && !run.stopped && !stop_requested();
         ++position)
        scan_port(run, position);
    return finish_run(run, run_start_ms);
}
