/*
 * Keeps the table of distinct exchange kinds heard in a window and converts a heard exchange into
 * a scan result. The table must be cleared with forget_kinds before its first use, because the
 * counters decide where entries go.
 */
#include "listen/heard_kinds.h"

namespace {

int find_kind(const heard_kinds& kinds, const exchange_kind& kind)
{
    for (int i = 0; i < kinds.count; ++i)
        if (same_kind(kinds.kinds[i].kind, kind))
            return i;
    return -1;
}

} // namespace

void forget_kinds(heard_kinds& kinds)
{
    kinds.count = 0;
    kinds.slaves = 0;
    for (std::uint8_t& count : kinds.per_slave)
        count = 0;
    kinds.answers_left_out = 0;
}

kind_news note_exchange(heard_kinds& kinds, const heard_exchange& exchange, int& index)
{
    const exchange_kind kind = kind_of(exchange);
    index = find_kind(kinds, kind);
    if (index >= 0)
        return kind_news::again;
    std::uint8_t& of_slave = kinds.per_slave[kind.address];
    const bool first = of_slave == 0;
    // A slave's first kind skips both limits. The subtraction gives the further kinds: 70 kinds
    // from 6 slaves make 64, so a second kind is refused while a new slave still enters. Index
    // stays -1 on refusal.
    if (!first
        && (of_slave == max_kinds_per_slave || kinds.count - kinds.slaves == max_further_kinds)) {
        ++kinds.answers_left_out;
        return kind_news::left_out;
    }
    index = kinds.count++;
    kinds.kinds[index] = known_kind{kind, -1};
    ++of_slave;
    if (!first)
        return kind_news::new_kind;
    ++kinds.slaves;
    return kind_news::first_of_slave;
}

void answer_of_exchange(const heard_exchange& exchange, exchange_result& result)
{
    result = exchange_result{};
    result.bytes_received = exchange.reply_length;
    if (exchange.exception) {
        result.outcome = exchange_outcome::exception_reply;
        result.exception_code = exchange.exception_code;
        return;
    }
    result.outcome = exchange_outcome::answered;
    take_heard_values(exchange, result);
}
