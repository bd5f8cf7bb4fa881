/*
 * Words what a listening run tells the user. Slaves heard go to standard output, flushed line by
 * line; banners, progress, addresses that never answered and traffic counts go to standard error,
 * so that they do not mix with the results in a pipe. where_heard() gives the last two their
 * shared wording of setting and port.
 */
#include "report/heard.h"

#include "common/clock.h"
#include "common/escape.h"
#include "modbus/rtu_frame.h"
#include "report/setting_text.h"

#include <cstdio>

void say_listening_run_start(const char* framings)
{
    std::fprintf(stderr, "kortel: listening for Modbus %s traffic without transmitting.\n\n",
                 framings);
}

void say_listening_banners(const char* port, const line_setting& first, int plan_size,
                           int window_ms, int eta_seconds)
{
    char shown[512];
    escape_text(port, shown, sizeof shown);
    // With one setting the banner names it and eta_seconds goes unused; with more, it gives their
    // number and the ETA instead.
    if (plan_size == 1) {
        std::fprintf(stderr, "kortel: listening to %s at %s for %d ms\n\n", shown,
                     text_of(first).text, window_ms);
        return;
    }
    char eta_text[24];
    format_duration(eta_seconds, eta_text, sizeof eta_text);
    std::fprintf(stderr, "kortel: listening to %s at %d setting(s), %d ms each, ETA ~%s\n\n", shown,
                 plan_size, window_ms, eta_text);
}

void print_listening_progress(const char* tag, std::int64_t left_us)
{
    constexpr std::int64_t second_us = 1000000;
    char left_text[24];
    // Rounded up, so that part of a second still shows: 1 us left counts as 1 second, 1500000 us
    // as 2.
    format_duration((left_us + second_us - 1) / second_us, left_text, sizeof left_text);
    // No newline: the carriage return lets the next call overwrite this line, and the trailing
    // spaces cover what a longer duration left behind.
    std::fprintf(stderr, "\r%sListening: %s left...    ", tag, left_text);
}

void print_heard_slave(standard_output& out, const line_setting& line, const char* port,
                       const exchange_kind& kind, const exchange_result& result)
{
    std::printf("Heard slave %3d at %s", kind.address, text_of(line).text);
    if (port != nullptr) {
        char shown[512];
        std::printf(" on %s", escape_text(port, shown, sizeof shown));
    }
    std::putchar(':');
    write_heard_answer(stdout, kind, heard_answer_of(kind, result));
    std::putchar('\n');
    flush_results(out);
}

namespace {

// "SETTING" or "SETTING on PORT", escaped.
struct setting_on_port {
    // Holds the 511 characters an escaped port may take, " on " and up to 84 for the setting;
    // snprintf() cuts what goes beyond.
    char text[600];
};

setting_on_port where_heard(const line_setting& line, const char* port)
{
    setting_on_port where{};
    if (port == nullptr) {
        std::snprintf(where.text, sizeof where.text, "%s", text_of(line).text);
        return where;
    }
    char shown[512];
    std::snprintf(where.text, sizeof where.text, "%s on %s", text_of(line).text,
                  escape_text(port, shown, sizeof shown));
    return where;
}

} // namespace

void say_never_answered(int address, const line_setting& line, const char* port, int asked)
{
    // where_heard() returns by value: its text lives until this fprintf() call ends, so a pointer
    // to it must not be kept.
    std::fprintf(stderr, "kortel: address %d at %s was asked %d time(s) and never answered\n",
                 address, where_heard(line, port).text, asked);
}

void say_heard_counts(const line_setting& line, const char* port, const heard_counts& counts)
{
    // A named copy, as up to three messages below use it.
    const setting_on_port where = where_heard(line, port);
    std::fprintf(stderr,
                 "kortel: heard at %s: %d frame(s), %d exchange(s), %d CRC failure(s), "
                 "%d byte(s) in no frame",
                 where.text, counts.frames, counts.exchanges, counts.crc_failures,
                 counts.bytes_in_no_frame);
    // Left out when not known, so that nobody reads a missing count as zero; the line's newline
    // waits until after this.
    if (counts.line_errors_known)
        std::fprintf(stderr, ", %d framing error(s), %d parity error(s)", counts.framing_errors,
                     counts.parity_errors);
    std::fputc('\n', stderr);
    if (counts.answers_left_out > 0)
        std::fprintf(stderr,
                     "kortel: heard at %s: %d answer(s) of kinds of exchange past the room kept, "
                     "not shown\n",
                     where.text, counts.answers_left_out);
    // Nobody should take a bus that speaks ASCII for a dead one.
    if (counts.ascii_frames > 0)
        std::fprintf(stderr,
                     "kortel: heard at %s: %d Modbus ASCII frame(s): the line speaks ASCII, "
                     "listen with --framing=ascii\n",
                     where.text, counts.ascii_frames);
}
