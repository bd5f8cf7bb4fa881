/*
 * Keeps a sweep's first answer as the reference and compares later ones with it until one differs.
 */
#include "scan/alike_units.h"

#include <cstring>

namespace {

bool same_answer(const alike_units& units, const exchange_result& result)
{
    if (result.outcome != units.outcome)
        return false;
    if (result.outcome == exchange_outcome::exception_reply)
        return result.exception_code == units.exception_code;
    // Counts are matched first, so the comparison stays within the values stored from the first
    // answer.
    return result.value_count == units.value_count
           && std::memcmp(result.values, units.values,
                          static_cast<std::size_t>(result.value_count) * sizeof result.values[0])
                  == 0;
}

} // namespace

void begin_alike_units(alike_units& units)
{
    // The stored answer stays stale until the first unit found overwrites it.
    units.found = 0;
    units.alike = true;
}

void note_found_unit(alike_units& units, const exchange_result& result)
{
    if (units.found++ > 0) {
        // One mismatch is final: later units are still counted but no longer compared.
        units.alike = units.alike && same_answer(units, result);
        return;
    }
    units.outcome = result.outcome;
    units.exception_code = result.exception_code;
    units.value_count = result.value_count;
    std::memcpy(units.values, result.values,
                static_cast<std::size_t>(result.value_count) * sizeof result.values[0]);
}

bool every_unit_alike(const alike_units& units, int unit_count)
{
    // One unit not found is enough to refuse: 9 found of 10 gives false.
    return unit_count >= 2 && units.found == unit_count && units.alike;
}
