/*
 * Prints the scan's banners, notices and closing line as plain fprintf calls to standard error.
 * Nothing is remembered between calls, so the caller decides the order, and the blank lines
 * between blocks come from newlines inside each format. Only the unit identifier notice can also
 * write to standard output's side, as a JSON event.
 */
#include "report/run_messages.h"

#include "common/clock.h"
#include "common/escape.h"
#include "report/json_events.h"
#include "report/setting_text.h"

#include <cstdio>

void say_run_start(const scan_outline& outline)
{
    std::fprintf(stderr,
                 "kortel: scanning for Modbus %s slaves (addresses %d-%d).\n"
                 "kortel: use only on ports where Modbus sensors are expected.\n\n",
                 outline.framings, outline.first_address, outline.last_address);
}

void say_port_header(const char* port, int position, int port_count)
{
    // `position` counts from zero: position 0 of 3 ports prints [1/3].
    if (port_count != 1)
        std::fprintf(stderr, "\n=== Port %s [%d/%d] ===\n", port, position + 1, port_count);
}

void say_port_banners(const char* port, const scan_outline& outline, const line_setting& first,
                      int plan_size, bool network, int run_plan_size, int eta_seconds)
{
    // `run_plan_size` belongs to the whole run and `plan_size` to this port. The notice depends on
    // the run's, since a run of one setting leaves nothing to explain.
    if (network && run_plan_size > 1)
        std::fprintf(stderr,
                     "kortel: %s is reached over the network, where no line setting applies: "
                     "it is swept once\n",
                     port);
    // Only this branch uses `first`, as one setting can be named in full; several get a count and
    // an estimate instead.
    if (plan_size == 1) {
        std::fprintf(stderr, "kortel: scanning %s %s, addresses %d-%d, timeout %dms\n", port,
                     text_of(first).text, outline.first_address, outline.last_address,
                     outline.timeout_ms);
    } else {
        char eta_text[16];
        format_mmss(eta_seconds, eta_text, sizeof eta_text);
        std::fprintf(stderr, "kortel: universal scan on %s, addresses %d-%d, timeout %dms\n", port,
                     outline.first_address, outline.last_address, outline.timeout_ms);
        std::fprintf(stderr, "kortel: scanning %d combination(s), ETA ~%s\n", plan_size, eta_text);
    }
    // "input " carries its own trailing space, so the empty string still leaves one space before
    // "register(s)".
    std::fprintf(stderr, "kortel: reading %d %sregister(s) starting at %d\n\n",
                 outline.register_count, outline.input_registers ? "input " : "",
                 outline.start_register);
}

void say_plan_too_big(int plan_size, int most)
{
    std::fprintf(stderr, "Error: the sweep has %d line settings; at most %d can be swept\n",
                 plan_size, most);
}

void say_run_end(run_end how, int found, const char* elapsed_text)
{
    // When a line is still open, the first leading newline ends it and the second leaves an empty
    // line.
    switch (how) {
    case run_end::interrupted:
        std::fprintf(stderr, "\n\nkortel: interrupted. Found %d device(s) in %s.\n", found,
                     elapsed_text);
        return;
    case run_end::stopped:
        std::fprintf(stderr, "\n\nkortel: stopped (-S). Found %d device(s) in %s.\n", found,
                     elapsed_text);
        return;
    case run_end::done:
        std::fprintf(stderr, "\n\nkortel: done in %s. Found %d device(s).\n", elapsed_text, found);
        return;
    }
}

void say_unit_identifier_ignored(standard_output& out, const char* port, int unit_count, bool json)
{
    // The message shows the escaped path, while the JSON event is given the raw one along with
    // `unit_count`.
    char shown[512];
    std::fprintf(stderr,
                 "kortel: %s answered every unit alike: probably one device that ignores the "
                 "unit identifier\n",
                 escape_text(port, shown, sizeof shown));
    if (json)
        json_unit_identifier_ignored(out, port, unit_count);
}

void say_threads_refused()
{
    std::fputs("kortel: cannot start a thread for each port; nothing was scanned\n", stderr);
}
