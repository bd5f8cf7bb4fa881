#include "map/map_device.h"

#include "common/clock.h"
#include "common/signals.h"
#include "modbus/reply_collector.h"
#include "modbus/rtu_frame.h"
#include "report/map_messages.h"

namespace {

// The progress line is rewritten at most this often: a write to standard
// error for each of thousands of requests would cost more than it shows.
constexpr std::int64_t progress_interval_us = 250000;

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

// Whether the slave answered the request that found it: any reply from it,
// values or an exception, says that it is still there.
block_reply check_reply_of(const exchange_result& result)
{
    const bool answered = result.outcome == exchange_outcome::answered
                          || (result.outcome == exchange_outcome::exception_reply
                              && !gateway_exception(result.exception_code));
    return answered ? block_reply::present : block_reply::silent;
}

void keep_values(map_storage& storage, modbus_table table, const map_step& step,
                 const exchange_result& result)
{
    const bool bits = holds_bits(table);
    for (int i = 0; i < step.block_count; ++i)
        storage.values[step.block_first + i] =
            bits ? static_cast<std::uint16_t>(result_bit(result, i)) : result.values[i];
}

// What the table's map shows, as the search stands.
table_map shown_map(const map_storage& storage, modbus_table table, int requests,
                    std::int64_t started_us)
{
    const map_search& s = storage.search;
    table_map map{};
    map.table = table;
    map.first = s.first;
    map.last = s.last;
    map.ranges = s.ranges;
    map.range_count = s.range_count;
    map.values = storage.values;
    map.absent = s.outcome == map_outcome::no_table;
    map.cut = s.outcome == map_outcome::device_silent ? map_cut::slave_silent : map_cut::none;
    map.cut_at = map_cut_at(s);
    map.requests = requests;
    map.covered = map_cut_at(s) - s.first;
    map.elapsed_us = monotonic_us() - started_us;
    return map;
}

struct table_search {
    modbus_table table;
    int requests; // sent, each repeat included
    std::int64_t started_us;
    std::int64_t shown_us; // when the progress line was last written
};

void show_progress(const map_target& target, const map_storage& storage, table_search& run)
{
    if (target.whole_lines)
        return;
    const std::int64_t now = monotonic_us();
    if (now - run.shown_us < progress_interval_us)
        return;
    run.shown_us = now;
    print_map_progress(target.address, shown_map(storage, run.table, run.requests, run.started_us));
}

// One request of the search, after the silence: how it ended, or why the
// table's map ends here.
map_cut ask_step(exchange& x, port& p, const map_target& target, const map_step& step,
                 table_search& run, map_storage& storage)
{
    std::uint8_t request[request_size];
    const std::uint8_t* sent = request;
    int length = static_cast<int>(request_size);
    if (step.kind == map_step_kind::check_device) {
        sent = target.found_by;
        length = target.found_by_length;
    } else {
        build_read_request(
            target.address,
            register_query{read_function_of(run.table), step.block_first, step.block_count},
            request);
    }
    for (;;) {
        pause_after_exchange(x, p);
        if (stop_requested())
            return map_cut::interrupted;
        ++run.requests;
        // Another request always follows, the search's or the scan's: a
        // block that gets no reply may wait through the silence after it.
        const exchange_result& result = ask(x, p, sent, length, target.timeout_ms, true);
        // Whatever a stop cut short says nothing about the slave.
        if (stop_requested())
            return map_cut::interrupted;
        switch (result.outcome) {
        case exchange_outcome::write_failed:
        case exchange_outcome::read_failed: return map_cut::port_failed;
        case exchange_outcome::connection_lost:
            // Connected again (once per port), the request is asked again.
            if (reconnect_port(p, target.timeout_ms))
                continue;
            return stop_requested() ? map_cut::interrupted : map_cut::port_failed;
        default: break;
        }
        if (step.kind == map_step_kind::check_device) {
            take_map_reply(storage.search, check_reply_of(result));
            return map_cut::none;
        }
        const block_reply reply = block_reply_of(x, result);
        if (reply == block_reply::present)
            keep_values(storage, run.table, step, result);
        take_map_reply(storage.search, reply);
        return map_cut::none;
    }
}

// Searches one table and shows its map; returns why it ended early, if it
// did.
map_cut map_table(exchange& x, port& p, const map_settings& settings, const map_target& target,
                  modbus_table table, map_storage& storage, standard_output& out)
{
    table_search run{table, 0, monotonic_us(), monotonic_us()};
    begin_map_search(storage.search, settings.first, settings.last, most_per_read(table));
    map_cut cut = map_cut::none;
    for (map_step step = next_map_step(storage.search);
         step.kind != map_step_kind::finished && cut == map_cut::none;
         step = next_map_step(storage.search)) {
        cut = ask_step(x, p, target, step, run, storage);
        show_progress(target, storage, run);
    }
    table_map map = shown_map(storage, table, run.requests, run.started_us);
    if (cut != map_cut::none)
        map.cut = cut;
    // Ports swept at once may be writing theirs: the map's lines go whole.
    output_guard guard;
    print_map_done(target.address, map, target.whole_lines);
    if (target.json)
        json_map(out, target.port_path, target.address, target.line, map);
    else
        print_map(out, target.address, target.line, target.name_port ? target.port_path : nullptr,
                  map, target.with_values);
    return map.cut;
}

} // namespace

void map_slave(exchange& x, port& p, const map_settings& settings, const map_target& target,
               map_storage& storage, standard_output& out)
{
    for (int i = 0; i < settings.table_count && !stop_requested(); ++i)
        if (map_table(x, p, settings, target, settings.tables[i], storage, out) != map_cut::none)
            return;
}
