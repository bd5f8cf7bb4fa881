#include "map/map_search.h"

namespace {

int smaller(int a, int b)
{
    return a < b ? a : b;
}

// The largest power of two below `size` (at least 1): devices that limit
// their blocks mostly do so at a power of two.
int power_of_two_below(int size)
{
    int power = 1;
    while (power * 2 < size)
        power *= 2;
    return power;
}

// Once a size has been refused with exception 3, the device's limit lies
// between the largest size it took and the smallest it refused: the next
// full block tries halfway, so that a limit of 100 or 120 is found in a few
// blocks rather than taken for 64.
void settle_largest(map_search& s)
{
    if (s.size_refused == 0)
        return;
    s.largest = s.size_taken == 0 ? power_of_two_below(s.size_refused)
                                  : (s.size_taken + s.size_refused) / 2;
    s.next_size = smaller(s.next_size, s.largest);
}

// A block that got an answer other than exception 3 (a device checks the
// size of a request before its addresses) is a size the device takes.
void note_size_taken(map_search& s)
{
    if (s.block_size <= s.size_taken)
        return;
    s.size_taken = s.block_size;
    settle_largest(s);
}

// Blocks that failed have cost all that reading one address at a time
// would have saved, and the few requests more they may cost.
bool savings_spent(const map_search& s)
{
    return s.balance <= -blocks_may_cost;
}

// Sets the block to ask next, or ends the search at the span's end.
void plan_block(map_search& s)
{
    const int remaining = s.last - s.position + 1;
    if (remaining <= 0) {
        // Blocks left unanswered at the end of the span still need to know
        // whether the device answers at all.
        if (!s.checking)
            s.outcome = map_outcome::complete;
        return;
    }
    int size = s.next_size;
    if (s.suspect > 0)
        size = s.suspect > 1 ? s.suspect / 2 : 1;
    size = smaller(smaller(size, s.largest), remaining);
    s.trying = false;
    if (size > 1 && savings_spent(s)) {
        // One address at a time, unless a run of present addresses earns
        // a block (never inside a block known to hold an absent address).
        s.trying = s.suspect == 0 && s.present_run >= s.block_run;
        if (!s.trying)
            size = 1;
    }
    s.block_size = size > 0 ? size : 1;
}

void add_range(map_search& s, int first, int last)
{
    if (s.range_count > 0 && s.ranges[s.range_count - 1].last + 1 == first) {
        s.ranges[s.range_count - 1].last = static_cast<std::uint16_t>(last);
        return;
    }
    // A new range begins past an absent address, so at most every other
    // address begins one: max_map_ranges is never reached.
    if (s.range_count == max_map_ranges)
        return;
    s.ranges[s.range_count++] =
        address_range{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

void on_present(map_search& s)
{
    const int size = s.block_size;
    add_range(s, s.position, s.position + size - 1);
    s.position += size;
    s.balance += size - 1;
    s.present_run += size;
    if (s.suspect > 0) {
        // The rest of the suspect block holds the absent address; when
        // nothing is left of it, the device refused the block for another
        // reason, and the search grows again.
        s.suspect -= size;
        if (s.suspect == 0)
            s.next_size = 2;
        return;
    }
    s.next_size = smaller(2 * size, s.largest);
}

void on_refused(map_search& s)
{
    s.present_run = 0;
    if (s.block_size > 1) {
        --s.balance;
        if (s.trying)
            s.block_run *= 2;
        s.suspect = s.block_size;
        return;
    }
    // Refused on its own: absent. What follows may be as empty.
    ++s.position;
    s.suspect = 0;
    s.next_size = 1;
}

void on_size_refused(map_search& s)
{
    if (s.block_size == 1) { // no smaller block to ask: taken as refused
        on_refused(s);
        return;
    }
    s.size_refused = s.block_size;
    settle_largest(s);
}

// A block with no reply, asked twice: taken as refused, and counted towards
// asking whether the device answers at all.
void on_silent(map_search& s)
{
    if (s.silent_blocks == 0)
        s.silent_from = s.position;
    ++s.silent_blocks;
    if (s.block_size == 1 && s.silent_absent_from < 0)
        s.silent_absent_from = s.position;
    on_refused(s);
    if (s.silent_blocks >= silent_blocks_before_check)
        s.checking = true;
}

void take_check_reply(map_search& s, block_reply reply)
{
    if (reply == block_reply::silent && !s.asked_again) {
        s.asked_again = true;
        return;
    }
    s.asked_again = false;
    s.checking = false;
    if (reply == block_reply::silent) {
        s.outcome = map_outcome::device_silent;
        return;
    }
    s.silent_blocks = 0;
    plan_block(s);
}

// Walks first..last from its first address, with what is known of the
// device kept.
void start_span(map_search& s, int first, int last)
{
    s.first = first;
    s.last = last;
    s.position = first;
    s.next_size = s.largest;
    s.suspect = 0;
    s.block_size = 1;
    s.asked_again = false;
    s.checking = false;
    s.silent_blocks = 0;
    s.silent_from = first;
    s.trying = false;
    s.present_run = 0;
    s.silent_absent_from = -1;
    s.outcome = map_outcome::searching;
    plan_block(s);
}

// Forgets the ranges from `address` on: the one that holds it ends before
// it.
void drop_ranges_from(map_search& s, int address)
{
    while (s.range_count > 0 && s.ranges[s.range_count - 1].first >= address)
        --s.range_count;
    if (s.range_count > 0 && s.ranges[s.range_count - 1].last >= address)
        s.ranges[s.range_count - 1].last = static_cast<std::uint16_t>(address - 1);
}

} // namespace

void begin_map_search(map_search& s, int first, int last, int largest)
{
    s.largest = largest > 0 ? largest : 1;
    s.size_taken = 0;
    s.size_refused = 0;
    s.balance = 0;
    s.block_run = 2;
    s.requests = 0;
    s.range_count = 0;
    start_span(s, first, last);
}

void begin_next_span(map_search& s, int first, int last)
{
    if (s.outcome == map_outcome::complete)
        start_span(s, first, last);
}

void take_back_silences(map_search& s)
{
    s.asked_again = false;
    if (s.outcome != map_outcome::searching || s.silent_absent_from < 0)
        return;
    s.position = s.silent_absent_from;
    drop_ranges_from(s, s.position);
    s.suspect = 0;
    s.next_size = 1;
    s.checking = false;
    s.silent_blocks = 0;
    s.present_run = 0;
    s.silent_absent_from = -1;
    plan_block(s);
}

void end_map_search_silent(map_search& s)
{
    if (s.outcome != map_outcome::searching)
        return;
    if (s.silent_blocks == 0)
        s.silent_from = s.position;
    s.checking = false;
    s.outcome = map_outcome::device_silent;
}

map_step next_map_step(const map_search& s)
{
    if (s.outcome != map_outcome::searching)
        return {map_step_kind::finished, 0, 0};
    if (s.checking)
        return {map_step_kind::check_device, 0, 0};
    return {map_step_kind::ask_block, s.position, s.block_size};
}

void take_map_reply(map_search& s, block_reply reply)
{
    if (s.outcome != map_outcome::searching)
        return;
    ++s.requests;
    if (s.checking) {
        take_check_reply(s, reply);
        return;
    }
    if (reply == block_reply::silent && !s.asked_again) {
        s.asked_again = true; // the same block once more
        return;
    }
    s.asked_again = false;
    if (reply != block_reply::silent)
        s.silent_blocks = 0;
    switch (reply) {
    case block_reply::present:
        note_size_taken(s);
        on_present(s);
        break;
    case block_reply::refused:
        note_size_taken(s);
        on_refused(s);
        break;
    case block_reply::size_refused: on_size_refused(s); break;
    case block_reply::silent: on_silent(s); break;
    case block_reply::no_table: s.outcome = map_outcome::no_table; return;
    }
    plan_block(s);
}

int map_cut_at(const map_search& s)
{
    return s.outcome == map_outcome::device_silent ? s.silent_from : s.position;
}
