/*
 * Checks when the units of a sweep count as having all answered alike. A case begins a fresh
 * record, notes the result of each unit found, one by one, and then asks for the verdict with the
 * number of units swept. The verdict needs at least two units, an answer from every one of them,
 * and the same outcome with the same values or exception code.
 */
#include "scan/alike_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct answer {
    exchange_outcome outcome;
    std::vector<std::uint16_t> values; // or the exception code, alone
};

// For an exception the single entry becomes the exception code and value_count stays 0. at()
// throws if a case gives an exception without a code, rather than reading past an empty list.
exchange_result result_of(const answer& a)
{
    exchange_result result{};
    result.outcome = a.outcome;
    if (a.outcome == exchange_outcome::exception_reply) {
        result.exception_code = a.values.at(0);
        return result;
    }
    result.value_count = static_cast<int>(a.values.size());
    for (int i = 0; i < result.value_count; ++i)
        result.values[i] = a.values[static_cast<std::size_t>(i)];
    return result;
}

constexpr exchange_outcome values = exchange_outcome::answered;
constexpr exchange_outcome exception = exchange_outcome::exception_reply;

TEST(alike_units_test, every_unit_of_two_or_more_with_the_same_answer)
{
    const struct {
        const char* what;
        std::vector<answer> answers;
        // The units swept, which can be more than the answers listed: two equal answers with a
        // count of 3 leave one unit unfound, so the verdict is false.
        int unit_count;
        bool alike;
    } cases[] = {
        {"two units, same values", {{values, {7, 8}}, {values, {7, 8}}}, 2, true},
        {"three units, same values", {{values, {1}}, {values, {1}}, {values, {1}}}, 3, true},
        {"no values at all, alike", {{values, {}}, {values, {}}}, 2, true},
        {"a single unit", {{values, {7}}}, 1, false},
        {"one unit of two found", {{values, {7}}}, 2, false},
        {"two of three found", {{values, {7}}, {values, {7}}}, 3, false},
        {"a value differs", {{values, {7, 8}}, {values, {7, 9}}}, 2, false},
        {"a later value differs", {{values, {7}}, {values, {7}}, {values, {6}}}, 3, false},
        {"fewer values", {{values, {7, 8}}, {values, {7}}}, 2, false},
        {"same exception", {{exception, {2}}, {exception, {2}}}, 2, true},
        {"another exception", {{exception, {2}}, {exception, {3}}}, 2, false},
        {"an exception and values", {{exception, {2}}, {values, {2}}}, 2, false},
        {"nothing found", {}, 2, false},
    };
    for (const auto& c : cases) {
        alike_units units;
        begin_alike_units(units);
        for (const answer& a : c.answers)
            note_found_unit(units, result_of(a));
        EXPECT_EQ(every_unit_alike(units, c.unit_count), c.alike) << c.what;
    }
}

TEST(alike_units_test, a_new_sweep_starts_afresh)
{
    alike_units units;
    begin_alike_units(units);
    note_found_unit(units, result_of({values, {1}}));
    note_found_unit(units, result_of({values, {2}}));
    // The answers 1 and 2 must first make the verdict false. Only then does the true verdict below
    // show that beginning again drops both the old mismatch and the old answers.
    ASSERT_FALSE(every_unit_alike(units, 2));
    begin_alike_units(units);
    note_found_unit(units, result_of({values, {3}}));
    note_found_unit(units, result_of({values, {3}}));
    EXPECT_TRUE(every_unit_alike(units, 2));
}

} // namespace
