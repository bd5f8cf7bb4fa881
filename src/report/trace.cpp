/*
 * Turns traffic and verdicts into single trace lines on standard error. Each public function
 * builds its text in a local buffer and hands it to trace_line(), which adds the time and the
 * port. trace_verdict() explains an exchange from the collector's state and the result together,
 * leaving the reason for a refused reply to trace_refusal().
 */
#include "report/trace.h"

#include "common/clock.h"
#include "common/escape.h"
#include "modbus/ascii_frame.h"

#include <cstdio>

namespace {

// Microseconds in, milliseconds out: 12345 us after opening gives 12.345, which the line shows
// with three decimals.
double since_opened_ms(std::int64_t opened_us)
{
    return static_cast<double>(monotonic_us() - opened_us) / 1000.0;
}

// Every line in one write, so that the lines of ports traced at once never
// mix: "[  12.345] TEXT", or "[  12.345] PORT TEXT".
void trace_line(const trace_origin& from, const char* text)
{
    // Starts empty because it is printed even when there is no port to name.
    char shown[512] = "";
    if (from.port != nullptr)
        escape_text(from.port, shown, sizeof shown);
    std::fprintf(stderr, "[%8.3f] %s%s%s\n", since_opened_ms(from.opened_us), shown,
                 from.port != nullptr ? " " : "", text);
}

// Why bytes that came were not a reply, from the collector's last word;
// false when it had none.
bool trace_refusal(const trace_origin& from, const reply_collector& c)
{
    char text[96];
    // A frame begun but not completed is reported ahead of any earlier refusal. With a frame of 7
    // bytes starting at index 2 and 6 bytes held, it says expected 7, got 4.
    if (c.frame_start >= 0 && !frame_start_inside_other_frame(c)) {
        std::snprintf(text, sizeof text, "-- length mismatch: expected %d bytes, got %d",
                      c.frame_length, c.held_count - c.frame_start);
        trace_line(from, text);
        return true;
    }
    const refusal& why = c.last_refusal;
    // The meaning of `first` and `second` depends on the kind: an address or function alone,
    // carried and computed CRC, or expected and received length.
    switch (why.kind) {
    case refusal_kind::wrong_address:
        std::snprintf(text, sizeof text, "-- wrong address %d", why.first);
        break;
    case refusal_kind::wrong_function:
        std::snprintf(text, sizeof text, "-- wrong function %d", why.first);
        break;
    case refusal_kind::crc_mismatch:
        std::snprintf(text, sizeof text, "-- CRC mismatch: carried %04X, computed %04X", why.first,
                      why.second);
        break;
    case refusal_kind::length_mismatch:
        std::snprintf(text, sizeof text, "-- length mismatch: expected %d bytes, got %d", why.first,
                      why.second);
        break;
    // False tells trace_verdict() that nothing was printed, so it may give its own reason.
    case refusal_kind::none: return false;
    }
    trace_line(from, text);
    return true;
}

} // namespace

void trace_bytes(const trace_origin& from, const char* direction, const std::uint8_t* bytes,
                 int count)
{
    // Each byte takes two digits and a separating space. The loop asks for four free places, the
    // fourth for the terminator, so exactly `reply_capacity` bytes fit and further ones are left
    // off.
    char hex[3 * reply_capacity + 1];
    int used = 0;
    for (int i = 0; i < count && used + 4 <= static_cast<int>(sizeof hex); ++i)
        used += std::snprintf(hex + used, sizeof hex - static_cast<std::size_t>(used),
                              i == 0 ? "%02X" : " %02X", bytes[i]);
    // Needed when `count` is zero: the loop then writes nothing and the buffer would hold no
    // string.
    hex[used] = '\0';
    char text[3 * reply_capacity + 8];
    std::snprintf(text, sizeof text, "%s %s", direction, hex);
    trace_line(from, text);
}

void trace_characters(const trace_origin& from, const char* direction, const std::uint8_t* bytes,
                      int count)
{
    // A read, or a frame heard, is at most the longest frame; each character
    // may take four to show.
    char shown[4 * max_ascii_frame + 1];
    escape_bytes(bytes, static_cast<std::size_t>(count), shown, sizeof shown);
    char text[sizeof shown + 8];
    std::snprintf(text, sizeof text, "%s %s", direction, shown);
    trace_line(from, text);
}

void trace_no_ascii_frame(const trace_origin& from, int count, bool lrc_failure)
{
    char text[64];
    if (lrc_failure)
        std::snprintf(text, sizeof text, "-- LRC mismatch in %d character(s)", count);
    else
        std::snprintf(text, sizeof text, "-- %d character(s) in no frame", count);
    trace_line(from, text);
}

void trace_no_frame(const trace_origin& from, int count)
{
    char text[48];
    std::snprintf(text, sizeof text, "-- %d byte(s) in no frame", count);
    trace_line(from, text);
}

void trace_mbap_refusal(const trace_origin& from, const mbap_scan& refused)
{
    // The cases below either return or set this. A new fault needs a case of its own, or a null
    // pointer reaches the %s.
    const char* field = nullptr;
    switch (refused.fault) {
    case mbap_fault::none: return;
    case mbap_fault::protocol: field = "protocol identifier"; break;
    case mbap_fault::length: field = "length"; break;
    case mbap_fault::transaction: field = "transaction"; break;
    case mbap_fault::unit: field = "unit"; break;
    case mbap_fault::function: field = "function"; break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "-- wrong %s %d", field, refused.seen);
    trace_line(from, text);
}

void trace_verdict(const trace_origin& from, const reply_collector& c,
                   const exchange_result& result)
{
    char text[96];
    if (c.echo_skipped)
        trace_line(from, "-- echo of the request skipped");
    const bool taken = result.outcome == exchange_outcome::answered
                       || result.outcome == exchange_outcome::exception_reply;
    // For a refused reply, the refusal explains the bytes better than a count of strays, so strays
    // are mentioned only when the reply was taken or no refusal was recorded.
    if (c.strays_skipped > 0 && (taken || c.last_refusal.kind == refusal_kind::none)) {
        std::snprintf(text, sizeof text, "-- %d byte(s) in no frame skipped", c.strays_skipped);
        trace_line(from, text);
    }
    switch (result.outcome) {
    case exchange_outcome::exception_reply:
        std::snprintf(text, sizeof text, "-- exception %d (%s)", result.exception_code,
                      exception_name(result.exception_code));
        trace_line(from, text);
        break;
    case exchange_outcome::invalid_reply:
        // trace_refusal() prints as it is tested. If it had no reason and an echo was skipped, the
        // request's own echo accounts for the invalid result, so it is reported as no answer.
        if (!trace_refusal(from, c) && c.echo_skipped)
            trace_line(from, "-- no answer within the timeout");
        break;
    case exchange_outcome::silent: trace_line(from, "-- no answer within the timeout"); break;
    // An ordinary answer ends here: it needs no reason, though the echo and stray lines above may
    // have been printed for it.
    default: break;
    }
}
