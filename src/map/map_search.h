// The search for the addresses that one table of a device holds within a
// span, in few requests. Pure: it says which block to ask next and learns
// from what the block got; map/map_device.h sends the requests.
//
// The span is walked from its first address up: every address below
// `position` is known, present or absent. A block that answers is a range
// of present addresses, and the next block is twice its size, up to the
// largest the device takes: 125 registers or 2000 bits at first; once the
// device refused a size with exception 3, the next power of two below it,
// and then halfway between the largest size taken and the smallest refused,
// as full blocks come, until the two meet. A block refused with exception 2
// holds at least one
// absent address: its first half is asked, and whichever part is then known
// to hold the absent address is halved again, down to one address, which
// is asked on its own. Only a refusal of the address alone makes it absent:
// a device may refuse a block for a reason of its own (a read that crosses
// some internal boundary), and the map must stay exact. After an absent
// address the next block is one address, doubling from there.
//
// What that costs: in a mostly full span a hole of k addresses costs about
// k + 2 log2(block size) requests, and present addresses one per full
// block. In a mostly empty span every absent address is one request, which
// is the least an exact search can spend on a device that refuses every
// block holding one (each absent address must be asked on its own, or with
// neighbours known present, at least once); there a block that fails only
// adds to that. So the search keeps count: a block that answers saves the
// requests of reading its addresses one by one, a block that fails costs
// one, and once the failures have eaten the savings and `blocks_may_cost`
// more, the search reads one address at a time. It tries a block again
// only after a run of present addresses, a run twice as long after each
// such block that failed. A span thus never costs more than reading it one
// by one and a few requests (the limit of a device that refuses large
// blocks being found apart).
//
// A block that gets no reply is asked once more, and then taken as
// refused. A device whose blocks get no reply four times in a row (each
// asked twice, single addresses included) is asked the request that found
// it, twice if need be: silent then too, it has stopped answering
// altogether and the search ends there. Exception 1 ends it: the table is
// absent.
//
// A span list (--map-range=0-99,1000-1099) is one search that moves on to
// the next span once a span is known: the ranges of every span and what was
// learnt of the device's limit carry over.
#pragma once

#include "modbus/tables.h"

// A span of 65536 addresses holds at most 32768 ranges, each separated
// from the next by an absent address: the array of ranges can never fill.
constexpr int max_map_ranges = table_address_count / 2;

// Blocks in a row without a reply before the device is asked whether it
// still answers at all.
constexpr int silent_blocks_before_check = 4;

// The requests that blocks which failed may cost beyond reading the span
// one address at a time, before the search reads one at a time.
constexpr int blocks_may_cost = 3;

// What the block (or the check) got.
enum class block_reply {
    present,      // the block's data, all of it, as asked
    refused,      // exception 2, or another one that refuses the block
    size_refused, // exception 3: the block is larger than the device takes
    no_table,     // exception 1: the device has no such table
    silent,       // no reply, or none that could be taken
};

enum class map_outcome {
    searching,
    complete,      // every address of the span is known
    no_table,      // exception 1
    device_silent, // the device stopped answering altogether
};

enum class map_step_kind {
    ask_block,    // read block_first .. block_first + block_count - 1
    check_device, // ask the request that found the device: does it answer?
    finished,
};

struct map_step {
    map_step_kind kind;
    int block_first;
    int block_count;
};

// Trivial, so that the storage that holds it costs memory only where the
// ranges are written.
struct map_search {
    int first; // the span
    int last;
    int largest;       // the largest block to ask for now
    int size_taken;    // the largest block the device answered (not exception 3)
    int size_refused;  // the smallest block refused with exception 3; 0: none
    int position;      // every address below it is known
    int next_size;     // the next block, when nothing is known past position
    int suspect;       // when above 0: [position, position + suspect) holds an
                       // absent address
    int block_size;    // the block to ask: [position, position + block_size)
    bool asked_again;  // the block (or the check) got no reply once
    bool checking;     // asking whether the device still answers
    int silent_blocks; // in a row, each asked twice
    int silent_from;   // where the first of them began
    // Addresses known less blocks asked (repeats and exception 3 aside):
    // what the search saved against reading one address at a time.
    int balance;
    int present_run; // present addresses in a row, read one at a time
    int block_run;   // the run of present addresses that earns a block
    bool trying;     // the block asked is one earned by such a run
    // The first address taken as absent because it got no reply, since
    // the search began or was taken back (-1: none): a slave that answers
    // late may have its reply still to come.
    int silent_absent_from;
    map_outcome outcome;
    int requests; // every request sent, each repeat included
    int range_count;
    address_range ranges[max_map_ranges]; // in order, none adjacent to the next
};

// Starts a search of first..last (0 <= first <= last <= 65535) with blocks
// of at most `largest` (125 registers, 2000 bits).
void begin_map_search(map_search& search, int first, int last, int largest);

map_step next_map_step(const map_search& search);

// What the step last given by next_map_step() got.
void take_map_reply(map_search& search, block_reply reply);

// Moves a completed search on to the next span, first..last, above the
// last: the ranges found so far stay.
void begin_next_span(map_search& search, int first, int last);

// The slave was seen to answer later than the wait: every address taken
// as absent only because it got no reply is asked again, from the first of
// them on (the ranges found from there on are dropped), and the block
// asked last is asked again as if for the first time.
void take_back_silences(map_search& search);

// The device was seen not to answer at all (while the driver made sure of
// something else): the search ends as after an unanswered check.
void end_map_search_silent(map_search& search);

// Where the map ends when it ends before the span does: the first address
// not known (for a device that stopped answering, the first address of the
// first block it left unanswered).
int map_cut_at(const map_search& search);
