// The kinds of exchange a listening window heard each slave answer. Pure.
//
// A kind (modbus/frame_pairing.h) is known once, in the order first heard;
// each later answer of it is the latest, which the caller keeps where it
// keeps the kind (a row of its table), under its own number for it. The
// room is fixed: every slave's first kind has room, so that no slave heard
// goes unreported; past it, a slave has at most 8 kinds and a window 64
// more kinds than it has slaves. The answers of a kind heard once that room
// was taken are only counted.
#pragma once

#include "modbus/exchange_result.h"
#include "modbus/frame_pairing.h"

#include <cstdint>

constexpr int max_kinds_per_slave = 8;
constexpr int max_further_kinds = 64; // past each slave's first
constexpr int max_heard_kinds = highest_slave_address + max_further_kinds;

struct known_kind {
    exchange_kind kind;
    std::int16_t tag; // the caller's number for it
};

struct heard_kinds {
    known_kind kinds[max_heard_kinds]; // in the order first heard
    int count;
    int slaves; // heard, each with its first kind
    std::uint8_t per_slave[highest_slave_address + 1];
    int answers_left_out; // answers of kinds that found no room
};

// What an exchange heard was to the window.
enum class kind_news {
    first_of_slave, // the slave's first kind: a slave heard
    new_kind,       // another kind of a slave heard before
    again,          // a kind heard before: this answer is its latest
    left_out,       // a new kind with no room left: only counted
};

void forget_kinds(heard_kinds& kinds);

// Notes the kind of `exchange`; `index` is then its entry (but for
// left_out), whose tag the caller sets for a new kind.
kind_news note_exchange(heard_kinds& kinds, const heard_exchange& exchange, int& index);

// The answer in the form a scan's exchange gives it: the values the reply
// carried (registers one to a value; bits, of a read of bits or a coil
// written, 16 to a value as exchange_result keeps them), or the exception.
void answer_of_exchange(const heard_exchange& exchange, exchange_result& result);
