/*
 * Turns the results of a run into JSON, one object to a line of standard output, written member by
 * member as the data is read. Each event function opens its object with json_begin_event(), adds
 * its members in a fixed order and finishes with json_end_event(), which closes the line and
 * flushes it. json_line_setting() instead adds members to an object that is already open. The same
 * json_writer goes by reference through all the helpers, because its `first` flag decides whether
 * the next key or value needs a comma.
 */
#include "report/json_events.h"

#include "report/json_writer.h"
#include "report/output.h"

#include <cstdio>

namespace {

constexpr const char* object_keys[identity_object_count] = {
    "vendor", "product", "revision", "url", "name", "model", "application",
};

// The texts are part of the output that scripts read. "not_scanned" is missing here because
// json_port_not_scanned() writes it itself. The return after the switch serves a value that
// matches no enumerator.
const char* status_name(port_status status)
{
    switch (status) {
    case port_status::scanned: return "scanned";
    case port_status::listened: return "listened";
    case port_status::cannot_open: return "cannot_open";
    case port_status::given_up: return "given_up";
    case port_status::in_use: return "in_use";
    case port_status::interrupted: return "interrupted";
    }
    return "scanned";
}

// Adds one member to the open object, and its key depends on the source: "identity" with an object
// or null, or "server_id" with a string. A reader has to look for both keys.
void write_identity(json_writer& w, const device_identity& identity)
{
    switch (identity.source) {
    case identity_source::objects:
        json_key(w, "identity");
        json_begin_object(w);
        for (int id = 0; id < identity_object_count; ++id) {
            const identity_object& object = identity.objects[id];
            // Absent objects get no key at all, so a device that gave none of them yields an empty
            // object.
            if (!object.present)
                continue;
            json_key(w, object_keys[id]);
            json_bytes(w, object.bytes, static_cast<std::size_t>(object.length));
        }
        json_end_object(w);
        break;
    case identity_source::server_id: {
        // Two digits a byte and a space before each but the first: 0A FF 41 takes 8 characters and
        // the terminator, within the 3 * 3 + 1 = 10 that three bytes are allotted.
        char hex[3 * max_identity_bytes + 1];
        int used = 0;
        for (int i = 0; i < identity.server_id_length; ++i)
            used += std::snprintf(hex + used, sizeof hex - static_cast<std::size_t>(used),
                                  i == 0 ? "%02X" : " %02X", identity.server_id[i]);
        // Needed for a server id of length zero, where the loop never writes a terminator; the
        // member is then an empty string.
        hex[used] = '\0';
        json_key(w, "server_id");
        json_string(w, hex);
        break;
    }
    case identity_source::none:
        json_key(w, "identity");
        json_null(w);
        break;
    }
}

void write_exception(json_writer& w, int code)
{
    json_key(w, "exception");
    json_integer(w, code);
    json_key(w, "exception_name");
    json_string(w, exception_name(code));
}

// The span a heard request names, under the name of what it numbers.
void write_span(json_writer& w, const request_span& span)
{
    // Stays null only on the paths that return early; the three cases that name a start address
    // share the code after the switch.
    const char* start = nullptr;
    switch (span.field) {
    case request_field::none: return;
    case request_field::subfunction:
        // A subfunction is a single number, so no "count" follows it.
        json_key(w, "subfunction");
        json_integer(w, span.start);
        return;
    case request_field::coils: start = "start_coil"; break;
    case request_field::inputs: start = "start_input"; break;
    case request_field::registers: start = "start_register"; break;
    }
    json_key(w, start);
    json_integer(w, span.start);
    json_key(w, "count");
    json_integer(w, span.quantity);
}

// Every event opens alike, on a line of its own: "event" names it, and an
// event about a port names the port next.
json_writer json_begin_event(const char* event)
{
    // The writer is returned with its object still open and its first member written, so whatever
    // the caller adds next is preceded by a comma. Each writer begun here has to reach
    // json_end_event(), or the line stays unfinished.
    json_writer w = json_start(stdout);
    json_begin_object(w);
    json_key(w, "event");
    json_string(w, event);
    return w;
}

json_writer json_begin_event(const char* event, const char* port)
{
    json_writer w = json_begin_event(event);
    json_key(w, "port");
    json_string(w, port);
    return w;
}

// Ends the event and its line, and hands it over at once.
void json_end_event(standard_output& out, json_writer& w)
{
    // The newline goes straight to the stream, outside the JSON writer, after the brace that
    // closes the outermost object. Flushing here lets a reader of a pipe see each event when it
    // happens.
    json_end_object(w);
    std::fputc('\n', w.out);
    flush_results(out);
}

// A slave's answer: its exception, or the values it carried (registers, or
// bits as 0 and 1).
void write_answer(json_writer& w, const exchange_result& result, bool bits)
{
    // An exception takes the place of "values", so an answer carries one or the other. With `bits`
    // set, value_count counts bits and result_bit() picks each one out; otherwise it counts the
    // entries of result.values.
    if (result.outcome == exchange_outcome::exception_reply) {
        write_exception(w, result.exception_code);
        return;
    }
    json_key(w, "values");
    json_begin_array(w);
    for (int i = 0; i < result.value_count; ++i)
        json_integer(w, bits ? result_bit(result, i) : result.values[i]);
    json_end_array(w);
}

// "from":F,"to":T: a span of addresses, as every object of a map names it.
void write_from_to(json_writer& w, int first, int last)
{
    // Writes two members and no braces, so it serves both the map's own object and the small
    // objects inside its arrays.
    json_key(w, "from");
    json_integer(w, first);
    json_key(w, "to");
    json_integer(w, last);
}

// Why a map was cut short, as a key.
const char* cut_key(map_cut cut)
{
    // The empty text for `none` does not reach the output: json_map() asks for a key only when the
    // map was cut.
    switch (cut) {
    case map_cut::none: return "";
    case map_cut::slave_silent: return "slave_silent";
    case map_cut::interrupted: return "interrupted";
    case map_cut::port_failed: return "port_failed";
    case map_cut::too_late: return "too_late";
    }
    return "";
}

} // namespace

void json_slave(standard_output& out, const char* port, int address, const line_setting& line,
                int function, int start_register, const exchange_result& result,
                const device_identity* identity)
{
    json_writer w = json_begin_event("slave", port);
    json_key(w, "address");
    json_integer(w, address);
    json_line_setting(w, line);
    json_key(w, "function");
    json_integer(w, function);
    json_key(w, "start_register");
    json_integer(w, start_register);
    write_answer(w, result, false);
    // A null pointer leaves the identity out altogether, while an identity whose source is `none`
    // is written as null. That keeps "not asked for here" apart from "nothing available".
    if (identity != nullptr)
        write_identity(w, *identity);
    json_end_event(out, w);
}

void json_heard_slave(standard_output& out, const char* port, const line_setting& line,
                      const exchange_kind& kind, const exchange_result& result)
{
    json_writer w = json_begin_event("heard", port);
    json_key(w, "address");
    json_integer(w, kind.address);
    json_line_setting(w, line);
    json_key(w, "function");
    json_integer(w, kind.function);
    write_span(w, kind.span);
    // Coils and inputs are single bits; every other kind of span has its values written as whole
    // registers.
    write_answer(w, result,
                 kind.span.field == request_field::coils
                     || kind.span.field == request_field::inputs);
    json_end_event(out, w);
}

void json_line_setting(json_writer& w, const line_setting& line)
{
    json_key(w, "baud");
    // Both keys are still written for a port reached over the network, so readers find the same
    // members in every line setting; the early return also skips "framing".
    if (line.network != nullptr) { // no line setting applies
        json_null(w);
        json_key(w, "format");
        json_string(w, line.network);
        return;
    }
    json_integer(w, line.baud);
    // The three characters the messages show after the baud, as typed.
    const unsigned char format[3] = {static_cast<unsigned char>(data_bits_char(line)), line.parity,
                                     static_cast<unsigned char>(stop_bits_char(line))};
    json_key(w, "format");
    // The three characters have no terminator, so the length goes with them; json_string() would
    // read past the end of the array.
    json_bytes(w, format, sizeof format);
    // Named only in a run that named its framings: the others stay as they
    // always were.
    if (line.framing_named) {
        json_key(w, "framing");
        json_string(w, line.framing == line_framing::ascii ? "ascii" : "rtu");
    }
}

void json_port(standard_output& out, const char* port, port_status status, const char* error,
               const char* traffic)
{
    json_writer w = json_begin_event("port", port);
    json_key(w, "status");
    json_string(w, status_name(status));
    // `error` counts only for this status and `traffic` only for the next; for any other status
    // both are ignored.
    if (status == port_status::cannot_open) {
        json_key(w, "error");
        json_string(w, error != nullptr ? error : "");
    }
    // "traffic" is present even when nothing was heard, as null, so a given-up port always has the
    // key.
    if (status == port_status::given_up) {
        json_key(w, "traffic");
        if (traffic != nullptr)
            json_string(w, traffic);
        else
            json_null(w);
    }
    json_end_event(out, w);
}

void json_port_not_scanned(standard_output& out, const char* port, std::size_t length)
{
    // Opens without a port, since `port` here is a stretch of `length` bytes that need not end in
    // a terminator. Writing it by hand right after the event name keeps the key order of the other
    // port events.
    json_writer w = json_begin_event("port");
    json_key(w, "port");
    json_bytes(w, reinterpret_cast<const unsigned char*>(port), length);
    json_key(w, "status");
    json_string(w, "not_scanned");
    json_end_event(out, w);
}

void json_table_full(standard_output& out, int rows, int left_out)
{
    json_writer w = json_begin_event("table_full");
    json_key(w, "rows");
    json_integer(w, rows);
    json_key(w, "left_out");
    json_integer(w, left_out);
    json_end_event(out, w);
}

void json_done(standard_output& out, int found, long long elapsed_ms, bool stopped,
               bool interrupted)
{
    json_writer w = json_begin_event("done");
    json_key(w, "found");
    json_integer(w, found);
    json_key(w, "elapsed_seconds");
    // Milliseconds become seconds with three decimals: 12345 is written as 12.345.
    json_milli(w, elapsed_ms);
    json_key(w, "stopped");
    json_bool(w, stopped);
    json_key(w, "interrupted");
    json_bool(w, interrupted);
    json_end_event(out, w);
}

void json_unit_identifier_ignored(standard_output& out, const char* port, int unit_count)
{
    json_writer w = json_begin_event("unit_identifier_ignored", port);
    json_key(w, "units");
    json_integer(w, unit_count);
    json_end_event(out, w);
}

void json_unanswered(standard_output& out, const char* port, int address, const line_setting& line,
                     int asked)
{
    json_writer w = json_begin_event("unanswered", port);
    json_key(w, "address");
    json_integer(w, address);
    json_line_setting(w, line);
    json_key(w, "asked");
    json_integer(w, asked);
    json_end_event(out, w);
}

void json_heard_setting(standard_output& out, const char* port, const line_setting& line,
                        const heard_counts& counts)
{
    json_writer w = json_begin_event("setting", port);
    json_line_setting(w, line);
    json_key(w, "elapsed_seconds");
    json_milli(w, counts.elapsed_ms);
    json_key(w, "frames");
    json_integer(w, counts.frames);
    json_key(w, "exchanges");
    json_integer(w, counts.exchanges);
    json_key(w, "crc_failures");
    json_integer(w, counts.crc_failures);
    json_key(w, "bytes_in_no_frame");
    json_integer(w, counts.bytes_in_no_frame);
    json_key(w, "answers_left_out");
    json_integer(w, counts.answers_left_out);
    json_key(w, "framing_errors");
    // Null says the port does not count these errors, which a 0 would hide by looking like a clean
    // line.
    if (counts.line_errors_known)
        json_integer(w, counts.framing_errors);
    else
        json_null(w);
    json_key(w, "parity_errors");
    if (counts.line_errors_known)
        json_integer(w, counts.parity_errors);
    else
        json_null(w);
    // The line speaks ASCII, and the run listens to none: said only then.
    if (counts.ascii_frames > 0) {
        json_key(w, "ascii_frames");
        json_integer(w, counts.ascii_frames);
    }
    json_end_event(out, w);
}

void json_capture_dropped(standard_output& out, const char* path, int frames)
{
    // About a file and not a port, so the event carries no "port" member.
    json_writer w = json_begin_event("capture");
    json_key(w, "file");
    json_string(w, path);
    json_key(w, "dropped_frames");
    json_integer(w, frames);
    json_end_event(out, w);
}

void json_map(standard_output& out, const char* port, int address, const line_setting& line,
              const table_map& map)
{
    json_writer w = json_begin_event("map", port);
    json_key(w, "address");
    json_integer(w, address);
    json_line_setting(w, line);
    json_key(w, "table");
    json_string(w, table_name(map.table));
    json_key(w, "function");
    json_integer(w, read_function_of(map.table));
    // The outer bounds come from the first and the last span, which relies on the spans being in
    // ascending order. With spans 0-99 and 200-299 this gives 0 and 299; with no spans the map's
    // own bounds stand in.
    write_from_to(w, map.span_count > 0 ? map.spans[0].first : map.first,
                  map.span_count > 0 ? map.spans[map.span_count - 1].last : map.last);
    json_key(w, "spans");
    json_begin_array(w);
    // Closing each object marks the array as no longer empty, which puts the comma before the next
    // one.
    for (int i = 0; i < map.span_count; ++i) {
        json_begin_object(w);
        write_from_to(w, map.spans[i].first, map.spans[i].last);
        json_end_object(w);
    }
    json_end_array(w);
    json_key(w, "table_absent");
    json_bool(w, map.absent);
    json_key(w, "ranges");
    json_begin_array(w);
    for (int i = 0; i < map.range_count; ++i) {
        const address_range& r = map.ranges[i];
        json_begin_object(w);
        write_from_to(w, r.first, r.last);
        json_key(w, "values");
        json_begin_array(w);
        // The values are indexed by address, not by position in the range: a range 10-12 reads
        // map.values[10] to map.values[12]. The int counter can pass 65535, so a range that ends
        // at the last address still ends the loop.
        for (int a = r.first; a <= r.last; ++a)
            json_integer(w, map.values[a]);
        json_end_array(w);
        json_end_object(w);
    }
    json_end_array(w);
    json_key(w, "requests");
    // Requests and time are the table_ members here, while the progress lines in map_messages.cpp
    // show map.requests and map.elapsed_us; the two outputs may therefore differ.
    json_integer(w, map.table_requests);
    json_key(w, "elapsed_seconds");
    // Microseconds cut down to whole milliseconds: 1234567 becomes 1234, written as 1.234.
    json_milli(w, map.table_elapsed_us / 1000);
    json_key(w, "late_replies");
    json_bool(w, map.late_replies);
    json_key(w, "complete");
    // "complete" is derived from the cut, so it is false exactly when "cut_at" and "cut_reason"
    // follow.
    json_bool(w, map.cut == map_cut::none);
    if (map.cut != map_cut::none) {
        json_key(w, "cut_at");
        json_integer(w, map.cut_at);
        json_key(w, "cut_reason");
        json_string(w, cut_key(map.cut));
    }
    json_end_event(out, w);
}
