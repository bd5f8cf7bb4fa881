#include "map/map_device.h"

#include "common/clock.h"
#include "common/signals.h"
#include "map/late_replies.h"
#include "modbus/reply_collector.h"
#include "modbus/rtu_frame.h"
#include "modbus/rtu_timing.h"
#include "report/json_events.h"
#include "report/map_messages.h"

namespace {

// The progress line is rewritten at most this often: a write to standard
// error for each of thousands of requests would cost more than it shows.
constexpr std::int64_t progress_interval_us = 250000;

// With -v or --trace each progress line stays, so they come seldom.
constexpr std::int64_t whole_progress_interval_us = 5000000;

// A span that may take longer than this at worst is said to before it
// begins.
constexpr std::int64_t long_span_us = 60000000;

// The longest a reply is waited for, however late the slave was seen to
// answer (or -o, when that is longer): a slave later still is not mapped.
constexpr int longest_wait_ms = 10000;

// Reads asked in a row to settle what a slave owes, before its replies are
// taken for too late to tell apart.
constexpr int most_settling_reads = 12;

// How many times the scan's wait a settling read may be given before a
// slave that leaves them unanswered is taken for one that stopped
// answering.
constexpr int most_settling_growth = 8;

// The map of one slave as it goes: the wait its replies are given, the
// replies it still owes, and what its answers showed.
struct slave_map {
    exchange& x;
    port& p;
    const map_target& target;
    map_storage& storage;
    read_request found_by;
    int wait_ms;
    // A Modbus TCP gateway numbers its replies: none can pass for
    // another's, and nothing needs to be owed.
    bool guarded;
    owed_replies owed;
    bool met_late; // a late reply was seen
    bool silences; // blocks got no reply: each may be asked twice
    bool late_in_table;
};

// One table's search: the requests and times of the table and of its span.
struct table_search {
    modbus_table table;
    int requests; // sent, each repeat included
    int span_requests;
    std::int64_t started_us;
    std::int64_t span_started_us;
    std::int64_t shown_us; // when the progress line was last written
    int shown_chars;       // how long the line rewritten in place is
};

// Holds the run's shared lock while a line of the map is written: ports
// swept at once may be writing theirs, and their progress line is ended
// first.
class map_line_guard {
public:
    explicit map_line_guard(const map_target& target) : lock_(*target.shared) {}

private:
    shared_line_guard lock_;
};

read_request request_of(const std::uint8_t* frame)
{
    return read_request{frame[1], frame[2] << 8 | frame[3], frame[4] << 8 | frame[5]};
}

// Exceptions 10 and 11 come from a gateway that got nothing from the
// slave: as good as no reply.
block_reply exception_reply_of(int code)
{
    switch (code) {
    case 1: return block_reply::no_table;
    case 3: return block_reply::size_refused;
    case 10:
    case 11: return block_reply::silent;
    default: return block_reply::refused; // 2, and any other that refuses the block
    }
}

// What a block got. Only its whole data makes it present: a reply that
// carries another byte count than asked is no answer to rely on.
block_reply block_reply_of(const exchange& x, const exchange_result& result)
{
    switch (result.outcome) {
    case exchange_outcome::answered:
        return reply_fits_request(x.collector) ? block_reply::present : block_reply::silent;
    case exchange_outcome::exception_reply: return exception_reply_of(result.exception_code);
    default: return block_reply::silent;
    }
}

// The slave's frame the collector took, if any, or the start of one with
// another function that it passed over (then only known to have come by
// the end of the wait).
frame_seen frame_of(const exchange& x, const exchange_result& result)
{
    const reply_collector& c = x.collector;
    switch (result.outcome) {
    case exchange_outcome::answered:
        return {frame_kind::data, c.held[c.reply_start + 2], c.arrived_us[c.reply_start], 0};
    case exchange_outcome::exception_reply:
        if (!gateway_exception(result.exception_code))
            return {frame_kind::exception, -1, c.arrived_us[c.reply_start], 0};
        return {frame_kind::none, 0, 0, 0};
    case exchange_outcome::invalid_reply:
        if (c.last_refusal.kind == refusal_kind::wrong_function)
            return {frame_kind::other_function, 0, x.ended_us,
                    static_cast<std::uint8_t>(c.last_refusal.first & ~exception_flag)};
        return {frame_kind::none, 0, 0, 0};
    default: return {frame_kind::none, 0, 0, 0};
    }
}

judged_frame judge(const slave_map& m, const read_request& asked, bool expects_data,
                   const frame_seen& frame)
{
    if (m.guarded)
        return judge_frame(m.owed, asked, expects_data, frame);
    const bool own =
        frame.kind == frame_kind::exception
        || (frame.kind == frame_kind::data && frame.data_bytes == reply_data_bytes(asked));
    return {own ? frame_judgement::own : frame_judgement::none, 0};
}

// A late reply among what came besides the reply the wait took (the bytes
// before it, or all of them when it took none), the adapter's echo aside.
judged_frame late_among_strays(const slave_map& m)
{
    if (!m.guarded)
        return {frame_judgement::none, 0};
    const reply_collector& c = m.x.collector;
    const exchange_outcome outcome = m.x.result.outcome;
    const bool replied =
        (outcome == exchange_outcome::answered || outcome == exchange_outcome::exception_reply)
        && c.reply_start >= 0;
    const int reply_from = replied ? c.received - c.held_count + c.reply_start : -1;
    received_part parts[max_received_parts];
    const int count = received_parts(c, parts);
    for (int i = 0; i < count; ++i) {
        const received_part& part = parts[i];
        if (part.from == reply_from || (i == 0 && c.echo_skipped))
            continue;
        const judged_frame late =
            late_frame_among(m.owed, static_cast<std::uint8_t>(m.target.address),
                             c.received_bytes + part.from, c.received_us + part.from, part.length);
        if (late.judgement == frame_judgement::late)
            return late;
    }
    return {frame_judgement::none, 0};
}

// What the wait for `asked` brought: its reply judged, and a late one seen
// before it (or without one) taken as the evidence it is; a reply of its
// own that came after a late one stays the request's own.
judged_frame judge_exchange(const slave_map& m, const read_request& asked, bool expects_data,
                            const exchange_result& result, judged_frame& stray)
{
    stray = late_among_strays(m);
    return judge(m, asked, expects_data, frame_of(m.x, result));
}

void note_owed(slave_map& m, const read_request& asked)
{
    if (m.guarded)
        note_no_reply(m.owed, asked, m.x.transmitted_us);
}

void keep_values(map_storage& storage, modbus_table table, const map_step& step,
                 const exchange_result& result)
{
    const bool bits = holds_bits(table);
    for (int i = 0; i < step.block_count; ++i)
        storage.values[step.block_first + i] =
            bits ? static_cast<std::uint16_t>(result_bit(result, i)) : result.values[i];
}

// The most one address still to know may cost: asked on its own (twice,
// from a slave that leaves blocks unanswered) and its reply waited out.
std::int64_t worst_per_address_us(const slave_map& m)
{
    const int baud = m.p.line_baud;
    const std::int64_t one = characters_us(baud, static_cast<int>(request_size))
                             + static_cast<std::int64_t>(m.wait_ms) * 1000 + silence_us(baud);
    return m.silences ? 2 * one : one;
}

// What the table's map shows, as the search stands.
table_map shown_map(const slave_map& m, const map_settings& settings, const table_search& run)
{
    const map_search& s = m.storage.search;
    table_map map{};
    map.table = run.table;
    map.first = s.first;
    map.last = s.last;
    map.spans = settings.spans;
    map.span_count = settings.span_count;
    map.ranges = s.ranges;
    map.range_count = s.range_count;
    map.values = m.storage.values;
    map.absent = s.outcome == map_outcome::no_table;
    map.cut = s.outcome == map_outcome::device_silent ? map_cut::slave_silent : map_cut::none;
    map.cut_at = map_cut_at(s);
    map.requests = run.span_requests;
    map.covered = map_cut_at(s) - s.first;
    const std::int64_t now = monotonic_us();
    map.elapsed_us = now - run.span_started_us;
    const int left = s.outcome == map_outcome::searching ? s.last - s.position + 1 : 0;
    map.worst_left_us = left * worst_per_address_us(m);
    map.table_requests = run.requests;
    map.table_elapsed_us = now - run.started_us;
    map.late_replies = m.late_in_table;
    return map;
}

const char* port_named(const map_target& target)
{
    return target.name_port ? target.port_path : nullptr;
}

void show_progress(const slave_map& m, const map_settings& settings, table_search& run)
{
    const map_target& target = m.target;
    if (target.no_progress)
        return;
    const std::int64_t now = monotonic_us();
    const std::int64_t interval =
        target.whole_lines ? whole_progress_interval_us : progress_interval_us;
    if (now - run.shown_us < interval)
        return;
    run.shown_us = now;
    map_line_guard guard(target);
    run.shown_chars =
        print_map_progress(target.address, port_named(target), shown_map(m, settings, run),
                           target.whole_lines, run.shown_chars);
}

// One read after the silence, at the slave's wait: how it ended, or why the
// table's map ends here.
map_cut send_read(slave_map& m, const read_request& read, table_search& run,
                  const exchange_result*& result)
{
    std::uint8_t request[request_size];
    build_read_request(m.target.address, register_query{read.function, read.first, read.count},
                       request);
    pause_after_exchange(m.x, m.p);
    if (stop_requested())
        return map_cut::interrupted;
    ++run.requests;
    ++run.span_requests;
    // Another request always follows, the search's or the scan's: a block
    // that gets no reply may wait through the silence after it.
    const exchange_result& sent =
        ask(m.x, m.p, request, static_cast<int>(request_size), m.wait_ms, true);
    // Whatever a stop cut short says nothing about the slave.
    if (stop_requested())
        return map_cut::interrupted;
    switch (sent.outcome) {
    case exchange_outcome::write_failed:
    case exchange_outcome::read_failed:
    // ask() connected again once, and asked again.
    case exchange_outcome::connection_lost: return map_cut::port_failed;
    default: break;
    }
    result = &sent;
    return map_cut::none;
}

// A late reply came `late_us` after its request: the slave is given twice
// as long from now on, left in peace that long so that every reply it
// still owes comes and goes unread, and whatever was judged from its
// silence alone is asked again.
map_cut on_late_reply(slave_map& m, std::int64_t late_us)
{
    const int late_ms = static_cast<int>((late_us + 999) / 1000);
    m.met_late = true;
    m.late_in_table = true;
    const int longest =
        m.target.timeout_ms > longest_wait_ms ? m.target.timeout_ms : longest_wait_ms;
    if (late_ms >= longest)
        return map_cut::too_late;
    int wait = 2 * (m.wait_ms > late_ms ? m.wait_ms : late_ms);
    m.wait_ms = wait < longest ? wait : longest;
    pause_after_exchange(m.x, m.p, m.wait_ms);
    if (stop_requested())
        return map_cut::interrupted;
    forget_owed(m.owed);
    take_back_silences(m.storage.search);
    return map_cut::none;
}

settling_sources sources_of(const slave_map& m, modbus_table table)
{
    const map_search& s = m.storage.search;
    return settling_sources{
        m.found_by, m.target.found_by_data, read_function_of(table),
        s.ranges,   s.range_count,          s.size_taken > 0 ? s.size_taken : 1};
}

// A settling read got no reply: the slave may be busy with the replies it
// owes, which it sends in order. It is given twice as long, up to a few
// times the scan's wait; no reply then either, twice in a row, and it has
// stopped answering.
bool give_longer(slave_map& m)
{
    const int most = m.target.timeout_ms * most_settling_growth;
    const int longest = most < longest_wait_ms ? most : longest_wait_ms;
    if (m.wait_ms >= longest)
        return false;
    m.wait_ms = 2 * m.wait_ms < longest ? 2 * m.wait_ms : longest;
    return true;
}

// Asks reads whose reply can be their own only, until the slave owes
// no read of the table: such a reply proves that no earlier one can still
// come.
map_cut settle_owed(slave_map& m, table_search& run)
{
    int unanswered = 0;
    for (int asked = 0; owes_function(m.owed, read_function_of(run.table)); ++asked) {
        // Each reply settles what was owed before it: a few are enough.
        if (asked == most_settling_reads)
            return map_cut::too_late;
        read_request read{};
        bool expects_data = false;
        if (!choose_settling_read(m.owed, sources_of(m, run.table), read, expects_data))
            return map_cut::too_late;
        const exchange_result* result = nullptr;
        const map_cut cut = send_read(m, read, run, result);
        if (cut != map_cut::none)
            return cut;
        judged_frame stray{};
        const judged_frame judged = judge_exchange(m, read, expects_data, *result, stray);
        if (judged.judgement != frame_judgement::own && stray.judgement == frame_judgement::late) {
            note_owed(m, read);
            const map_cut late = on_late_reply(m, stray.late_us);
            if (late != map_cut::none)
                return late;
            continue;
        }
        switch (judged.judgement) {
        case frame_judgement::own:
            note_own_reply(m.owed, read, m.x.transmitted_us);
            if (stray.judgement == frame_judgement::late) {
                const map_cut late = on_late_reply(m, stray.late_us);
                if (late != map_cut::none)
                    return late;
            }
            break;
        case frame_judgement::late: {
            note_owed(m, read);
            const map_cut late = on_late_reply(m, judged.late_us);
            if (late != map_cut::none)
                return late;
            break;
        }
        case frame_judgement::doubtful:
        case frame_judgement::none:
            note_owed(m, read);
            if (++unanswered >= 2 && !give_longer(m)) {
                end_map_search_silent(m.storage.search);
                return map_cut::none;
            }
            break;
        }
    }
    return map_cut::none;
}

// What a read came to, once a late reply has had its say.
enum class read_end {
    own_reply, // its own reply, noted as such
    doubtful,  // a frame that may be another request's: the read is owed
    silent,    // nothing from the slave: the read is owed
    late,      // a late reply came, which decided the step (the cut given)
};

// Judges what the wait for `read` brought. Beside an own reply, a late one
// may have come too (`stray`): it is dealt with once the own reply is taken
// (late_besides()), as it takes back the silences the search has seen.
read_end judge_read(slave_map& m, const read_request& read, bool expects_data,
                    const exchange_result& result, judged_frame& stray, map_cut& cut)
{
    const judged_frame judged = judge_exchange(m, read, expects_data, result, stray);
    cut = map_cut::none;
    if (judged.judgement == frame_judgement::own) {
        if (m.guarded)
            note_own_reply(m.owed, read, m.x.transmitted_us);
        return read_end::own_reply;
    }
    note_owed(m, read);
    // Late replies came: the read's own may have been held up by them.
    if (judged.judgement == frame_judgement::late || stray.judgement == frame_judgement::late) {
        cut = on_late_reply(m, judged.judgement == frame_judgement::late ? judged.late_us
                                                                         : stray.late_us);
        return read_end::late;
    }
    return judged.judgement == frame_judgement::doubtful ? read_end::doubtful : read_end::silent;
}

// Sends `read` once nothing the slave owes can be mistaken for its reply,
// settling what it owes first otherwise; `result` stays null when the read
// did not go out.
map_cut ask_when_clear(slave_map& m, const read_request& read, table_search& run,
                       const exchange_result*& result)
{
    result = nullptr;
    if (m.guarded && !may_ask(m.owed, read))
        return settle_owed(m, run);
    return send_read(m, read, run, result);
}

map_cut late_besides(slave_map& m, const judged_frame& stray)
{
    return stray.judgement == frame_judgement::late ? on_late_reply(m, stray.late_us)
                                                    : map_cut::none;
}

// A block of the search. A late reply, or a refusal that may be another
// request's, leaves the search as it was: the block is asked again once
// nothing can be mistaken for its reply.
map_cut ask_block(slave_map& m, const map_step& step, table_search& run)
{
    const read_request read{read_function_of(run.table), step.block_first, step.block_count};
    const exchange_result* result = nullptr;
    map_cut cut = ask_when_clear(m, read, run, result);
    if (result == nullptr || cut != map_cut::none)
        return cut;
    map_search& search = m.storage.search;
    judged_frame stray{};
    switch (judge_read(m, read, false, *result, stray, cut)) {
    case read_end::own_reply: {
        const block_reply reply = block_reply_of(m.x, *result);
        if (reply == block_reply::present)
            keep_values(m.storage, run.table, step, *result);
        take_map_reply(search, reply);
        return late_besides(m, stray);
    }
    case read_end::late: return cut;
    case read_end::doubtful: return settle_owed(m, run);
    case read_end::silent: break;
    }
    m.silences = true;
    take_map_reply(search, block_reply::silent);
    return map_cut::none;
}

// Whether the slave still answers, asked with the request that found it:
// any frame from it says that it does.
map_cut check_slave(slave_map& m, table_search& run)
{
    const read_request& read = m.found_by;
    const exchange_result* result = nullptr;
    map_cut cut = ask_when_clear(m, read, run, result);
    if (result == nullptr || cut != map_cut::none)
        return cut;
    judged_frame stray{};
    switch (judge_read(m, read, m.target.found_by_data, *result, stray, cut)) {
    case read_end::own_reply:
        take_map_reply(m.storage.search, block_reply::present);
        return late_besides(m, stray);
    case read_end::doubtful: take_map_reply(m.storage.search, block_reply::present); return cut;
    case read_end::late: return cut;
    case read_end::silent: break;
    }
    take_map_reply(m.storage.search, block_reply::silent);
    return map_cut::none;
}

// Says once a port's maps may take long, before the first span that may.
void say_if_long(slave_map& m, const map_settings& settings, const table_search& run)
{
    if (m.storage.said_long)
        return;
    table_map map = shown_map(m, settings, run);
    map.worst_left_us = (map.last - map.first + 1) * worst_per_address_us(m);
    if (map.worst_left_us <= long_span_us)
        return;
    m.storage.said_long = true;
    map_line_guard guard(m.target);
    say_map_may_take_long(m.target.address, port_named(m.target), map, m.p.line_baud, m.wait_ms);
}

// Searches the span the search stands at; returns why the table's map
// ended early, if it did.
map_cut search_span(slave_map& m, const map_settings& settings, table_search& run)
{
    run.span_requests = 0;
    run.span_started_us = monotonic_us();
    run.shown_us = run.span_started_us;
    say_if_long(m, settings, run);
    map_cut cut = map_cut::none;
    for (map_step step = next_map_step(m.storage.search);
         step.kind != map_step_kind::finished && cut == map_cut::none;
         step = next_map_step(m.storage.search)) {
        cut = step.kind == map_step_kind::check_device ? check_slave(m, run)
                                                       : ask_block(m, step, run);
        show_progress(m, settings, run);
    }
    map_line_guard guard(m.target);
    print_map_done(m.target.address, port_named(m.target), shown_map(m, settings, run),
                   m.target.whole_lines, run.shown_chars);
    run.shown_chars = 0;
    return cut;
}

// Searches one table over every span and shows its map; returns why it
// ended early, if it did.
map_cut map_table(slave_map& m, const map_settings& settings, modbus_table table,
                  standard_output& out)
{
    const std::int64_t now = monotonic_us();
    table_search run{table, 0, 0, now, now, now, 0};
    map_search& search = m.storage.search;
    m.late_in_table = false;
    begin_map_search(search, settings.spans[0].first, settings.spans[0].last, most_per_read(table));
    map_cut cut = search_span(m, settings, run);
    for (int i = 1;
         i < settings.span_count && cut == map_cut::none && search.outcome == map_outcome::complete;
         ++i) {
        begin_next_span(search, settings.spans[i].first, settings.spans[i].last);
        cut = search_span(m, settings, run);
    }
    table_map map = shown_map(m, settings, run);
    if (cut != map_cut::none)
        map.cut = cut;
    // The map's lines go whole.
    const map_target& target = m.target;
    map_line_guard guard(target);
    if (target.json)
        json_map(out, target.port_path, target.address, target.line, map);
    else
        print_map(out, target.address, target.line, port_named(target), map, target.with_values);
    return map.cut;
}

} // namespace

void map_slave(exchange& x, port& p, const map_settings& settings, const map_target& target,
               map_storage& storage, standard_output& out)
{
    slave_map m{x,
                p,
                target,
                storage,
                request_of(target.found_by),
                target.timeout_ms,
                p.kind != port_kind::modbus_tcp,
                {},
                false,
                false,
                false};
    // The probe's reply to an earlier sending may still come.
    if (m.guarded && target.unanswered_since_us != 0)
        note_no_reply(m.owed, m.found_by, target.unanswered_since_us);
    for (int i = 0; i < settings.table_count && !stop_requested(); ++i)
        if (map_table(m, settings, settings.tables[i], out) != map_cut::none)
            break;
    if (m.met_late) {
        map_line_guard guard(target);
        say_map_met_late_replies(target.address, port_named(target), target.timeout_ms, m.wait_ms);
    }
}
