/*
 * Finds out whether the units probed on a port all gave the same answer. begin_alike_units() must
 * come first; note_found_unit() then keeps the first answer as the reference and compares each
 * later one with it, and every_unit_alike() gives the verdict.
 */
#include "report/alike_units.h"

#include "common/escape.h"
#include "report/json_events.h"

#include <cstdio>
#include <cstring>

namespace {

bool same_answer(const alike_units& units, const probe_result& result)
{
    if (result.outcome != units.outcome)
        return false;
    // Two exceptions match by their code alone; value counts and values are not looked at.
    if (result.outcome == probe_outcome::exception_reply)
        return result.exception_code == units.exception_code;
    return result.value_count == units.value_count
           && std::memcmp(result.values, units.values,
                          static_cast<std::size_t>(result.value_count) * sizeof result.values[0])
                  == 0;
}

} // namespace

void begin_alike_units(alike_units& units)
{
    units.found = 0;
    units.alike = true;
}

void note_found_unit(alike_units& units, const probe_result& result)
{
    // The reference fields are read only after a first answer has set them, so begin_alike_units()
    // need not clear them.
    if (units.found++ > 0) {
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
    // One unit proves nothing, and a unit that was not noted spoils the verdict: 2 noted of 3
    // gives false, however alike.
    return unit_count >= 2 && units.found == unit_count && units.alike;
}

void report_unit_identifier_ignored(const char* port, int unit_count, bool json)
{
    char shown[512];
    std::fprintf(stderr,
                 "kortel: %s answered every unit alike: probably one device that ignores the "
                 "unit identifier\n",
                 escape_text(port, shown, sizeof shown));
    if (json)
        json_unit_identifier_ignored(port, unit_count);
}
