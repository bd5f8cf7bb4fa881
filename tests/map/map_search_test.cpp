// The map's search against model devices, without a port: the ranges it
// finds must be exactly the ones the model holds, whatever the model refuses
// and however it refuses it, and the requests it takes must stay few.

#include "map/map_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

namespace {

using ranges = std::vector<std::pair<int, int>>;

// A device as the search sees it: a table where some addresses are present.
struct model_device {
    std::vector<bool> present = std::vector<bool>(65536, false);
    int largest = 125;                // larger blocks get exception 3
    bool silent_for_missing = false;  // no reply to a block with an absent address
    bool first_only = false;          // answers a block whose first address is present
    bool no_table = false;            // exception 1 to everything
    int answers = -1;                 // replies before it falls silent for good
    int requests = 0;

    void set(int first, int last)
    {
        for (int a = first; a <= last; ++a)
            present[static_cast<std::size_t>(a)] = true;
    }

    bool alive() { return answers < 0 || requests <= answers; }

    block_reply ask(int first, int count)
    {
        ++requests;
        if (!alive())
            return block_reply::silent;
        if (no_table)
            return block_reply::no_table;
        if (count > largest)
            return block_reply::size_refused;
        bool whole = true;
        for (int a = first; a < first + count; ++a)
            whole = whole && present[static_cast<std::size_t>(a)];
        if (first_only)
            whole = present[static_cast<std::size_t>(first)];
        if (whole)
            return block_reply::present;
        return silent_for_missing ? block_reply::silent : block_reply::refused;
    }

    block_reply check()
    {
        ++requests;
        return alive() ? block_reply::present : block_reply::silent;
    }
};

// The ranges of present addresses within first..last, from the model.
ranges truth(const model_device& device, int first, int last)
{
    ranges found;
    for (int a = first; a <= last; ++a) {
        if (!device.present[static_cast<std::size_t>(a)])
            continue;
        if (!found.empty() && found.back().second == a - 1)
            found.back().second = a;
        else
            found.emplace_back(a, a);
    }
    return found;
}

struct map_run {
    ranges found;
    int requests;
    map_outcome outcome;
    int cut_at;
};

// The search is large: one for all the tests, as the program keeps one.
map_search search;

map_run run_map(model_device& device, int first, int last, int largest)
{
    begin_map_search(search, first, last, largest);
    // Bounded: no search may ask more than two requests per address, and a
    // few for the check.
    const long bound = 4L * (last - first + 1) + 64;
    for (long n = 0; n < bound; ++n) {
        const map_step step = next_map_step(search);
        if (step.kind == map_step_kind::finished)
            break;
        if (step.kind == map_step_kind::check_device) {
            take_map_reply(search, device.check());
            continue;
        }
        EXPECT_GE(step.block_first, first);
        EXPECT_LE(step.block_first + step.block_count - 1, last);
        EXPECT_GE(step.block_count, 1);
        EXPECT_LE(step.block_count, largest);
        take_map_reply(search, device.ask(step.block_first, step.block_count));
    }
    EXPECT_EQ(next_map_step(search).kind, map_step_kind::finished) << "the search did not end";
    map_run run{{}, search.requests, search.outcome, map_cut_at(search)};
    for (int i = 0; i < search.range_count; ++i)
        run.found.emplace_back(search.ranges[i].first, search.ranges[i].last);
    EXPECT_EQ(search.requests, device.requests) << "every request is counted";
    return run;
}

struct layout_case {
    const char* name;
    std::vector<std::pair<int, int>> present;
    int first;
    int last;
    int device_largest;
    bool silent_for_missing;
    int requests; // worked out by hand from the search's rules
};

void PrintTo(const layout_case& c, std::ostream* os)
{
    *os << c.name;
}

class Layout : public testing::TestWithParam<layout_case> {};

TEST_P(Layout, FindsExactlyThePresentRangesInTheRequestsWorkedOut)
{
    const layout_case& c = GetParam();
    model_device device;
    for (const auto& [from, to] : c.present)
        device.set(from, to);
    device.largest = c.device_largest;
    device.silent_for_missing = c.silent_for_missing;
    const map_run run = run_map(device, c.first, c.last, 125);
    EXPECT_EQ(run.found, truth(device, c.first, c.last));
    EXPECT_EQ(run.outcome, map_outcome::complete);
    EXPECT_EQ(run.requests, c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    MapSearch, Layout,
    testing::Values(
        // One block holds it all.
        layout_case{"dense_span", {{0, 9}}, 0, 9, 125, false, 1},
        // 10 refused, 5 refused, 2 refused, then 0 to 9 one by one.
        layout_case{"empty_span", {}, 0, 9, 125, false, 13},
        // 0-9 refused; 0-4 answers; 5-6 refused; 5 alone refused; 6; 7-8; 9.
        layout_case{"hole_of_one", {{0, 4}, {6, 9}}, 0, 9, 125, false, 7},
        // 100, 64 and 32 refused with exception 3; 0-15 answers; 16-39
        // (halfway between 16 and 32), 16-35 and 16-33 refused, 16-32 too;
        // then 16 at a time from 16 on, 6 blocks.
        layout_case{"device_of_16", {{0, 99}}, 0, 99, 16, false, 3 + 1 + 4 + 6},
        // 125 refused; 0-63 answers; 64-157 (halfway, 94) answers; 158-266
        // (109) refused, 158-258 (101) too; 158-254 (97), 255-353 (99),
        // 354-453 (100) answer; 454-499.
        layout_case{"device_of_100", {{0, 499}}, 0, 499, 100, false, 1 + 2 + 2 + 3 + 1},
        // As the hole of one, each unanswered block asked twice.
        layout_case{"silent_hole_of_one", {{0, 4}, {6, 9}}, 0, 9, 125, true, 10},
        // 524 blocks of 125 and one of 36.
        layout_case{"whole_table", {{0, 65535}}, 0, 65535, 125, false, 525},
        // Only the span asked for is searched, and it may sit anywhere.
        layout_case{"span_inside_a_range", {{0, 65535}}, 65500, 65535, 125, false, 1},
        // 125, 62 and 31 refused: three blocks failed, so 0 is asked
        // alone, and is absent; 1 and 2 alone answer, a run that earns the
        // block 3-4, which answers; saving again, 5-8, 9-16, ... doubling
        // to 65-128, then 524 blocks of 125 to the end at 65535.
        layout_case{"absent_first_address", {{1, 65535}}, 0, 65535, 125, false,
                    3 + 3 + 1 + 5 + 524}),
    [](const testing::TestParamInfo<layout_case>& info) { return info.param.name; });

// A span of registers standing alone: three blocks fail (125, 62, 31 from
// 0), and from then on every address is asked alone, a register present
// on its own not being run enough to earn a block.
TEST(MapSearch, LoneRegistersCostOneByOneAndTheThreeBlocksThatFailed)
{
    model_device device;
    for (int a : {100, 300, 600, 900})
        device.set(a, a);
    const map_run run = run_map(device, 0, 999, 125);
    EXPECT_EQ(run.found, truth(device, 0, 999));
    EXPECT_EQ(run.requests, 1000 + blocks_may_cost);
}

// Sparse tables of every kind (lone addresses, pairs, short runs): never
// more than reading the span one by one and the few requests that blocks
// may cost, and a block earned by a run that failed, at most one for each
// doubling of the runs of present addresses.
TEST(MapSearch, ASparseSpanNeverCostsMuchMoreThanReadingItOneByOne)
{
    std::mt19937 random(29);
    for (int round = 0; round < 100; ++round) {
        model_device device;
        const int span = 200 + static_cast<int>(random() % 3000);
        const int first = static_cast<int>(random() % (65536 - span));
        const int last = first + span - 1;
        const int longest_run = 1 + static_cast<int>(random() % 12);
        const int gap = 1 + static_cast<int>(random() % 40);
        for (int a = first; a <= last;) {
            a += static_cast<int>(random() % static_cast<unsigned>(gap)) + 1;
            const int length = 1 + static_cast<int>(random() % static_cast<unsigned>(longest_run));
            device.set(a, std::min(a + length - 1, last));
            a += length;
        }
        const map_run run = run_map(device, first, last, 125);
        ASSERT_EQ(run.found, truth(device, first, last)) << "round " << round;
        const int failed_runs = static_cast<int>(std::log2(longest_run)) + 1;
        EXPECT_LE(run.requests, span + blocks_may_cost + failed_runs)
            << "round " << round << " span " << first << "-" << last << " runs up to "
            << longest_run << " gaps up to " << gap;
    }
}

TEST(MapSearch, ExceptionOneEndsTheSearchAtOnce)
{
    model_device device;
    device.set(0, 99);
    device.no_table = true;
    const map_run run = run_map(device, 0, 65535, 125);
    EXPECT_EQ(run.outcome, map_outcome::no_table);
    EXPECT_TRUE(run.found.empty());
    EXPECT_EQ(run.requests, 1);
}

TEST(MapSearch, BitsAreReadTwoThousandAtATime)
{
    model_device device;
    device.largest = 2000;
    device.set(0, 65535);
    const map_run run = run_map(device, 0, 65535, 2000);
    EXPECT_EQ(run.found, (ranges{{0, 65535}}));
    EXPECT_EQ(run.requests, 33); // 32 blocks of 2000 and one of 1536
}

TEST(MapSearch, ADeviceThatAnswersForItsFirstAddressIsMappedAsItAnswers)
{
    model_device device;
    device.set(0, 4);
    device.first_only = true;
    const map_run run = run_map(device, 0, 9, 125);
    EXPECT_EQ(run.found, (ranges{{0, 9}}));
    EXPECT_EQ(run.requests, 1);
}

TEST(MapSearch, ADeviceThatFallsSilentEndsTheMapWhereItStoppedAnswering)
{
    model_device device;
    device.set(0, 999);
    device.answers = 3; // 0-124, 125-249, 250-374, then nothing
    const map_run run = run_map(device, 0, 999, 125);
    EXPECT_EQ(run.outcome, map_outcome::device_silent);
    EXPECT_EQ(run.found, (ranges{{0, 374}}));
    EXPECT_EQ(run.cut_at, 375);
    // Four blocks unanswered, each asked twice (125, 62, 31, 15 from 375),
    // then the check, asked twice.
    EXPECT_EQ(run.requests, 3 + 8 + 2);
}

TEST(MapSearch, ADeviceSilentOnlyForMissingAddressesIsCheckedAndMappedToTheEnd)
{
    model_device device;
    device.set(0, 9);
    device.set(100, 109);
    device.silent_for_missing = true;
    const map_run run = run_map(device, 0, 109, 125);
    EXPECT_EQ(run.outcome, map_outcome::complete);
    EXPECT_EQ(run.found, truth(device, 0, 109));
}

TEST(MapSearch, SilenceAtTheEndOfTheSpanIsStillChecked)
{
    model_device device;
    device.set(0, 999);
    device.answers = 1; // 0-124 answers; nothing after it
    const map_run run = run_map(device, 0, 127, 125);
    // 125-127 unanswered twice, then 125 and 126 and 127 alone, twice each:
    // four blocks, and the check finds the device gone.
    EXPECT_EQ(run.outcome, map_outcome::device_silent);
    EXPECT_EQ(run.cut_at, 125);
    EXPECT_EQ(run.found, (ranges{{0, 124}}));
}

TEST(MapSearch, TheNextSpanKeepsTheRangesAndTheLimitOfTheDevice)
{
    model_device device;
    device.set(0, 99);
    device.set(1000, 1099);
    device.largest = 16;
    begin_map_search(search, 0, 49, 125);
    auto run_span = [&device] {
        for (map_step step = next_map_step(search); step.kind == map_step_kind::ask_block;
             step = next_map_step(search))
            take_map_reply(search, device.ask(step.block_first, step.block_count));
    };
    run_span();
    ASSERT_EQ(search.outcome, map_outcome::complete);
    const int first_span = device.requests;
    begin_next_span(search, 1040, 1089);
    run_span();
    EXPECT_EQ(search.outcome, map_outcome::complete);
    ASSERT_EQ(search.range_count, 2);
    EXPECT_EQ(search.ranges[0].first, 0);
    EXPECT_EQ(search.ranges[0].last, 49);
    EXPECT_EQ(search.ranges[1].first, 1040);
    EXPECT_EQ(search.ranges[1].last, 1089);
    // The limit of 16 is known: 50 addresses in four blocks, none refused.
    EXPECT_EQ(device.requests - first_span, 4);
    EXPECT_EQ(search.requests, device.requests);
}

// A slave seen to answer late may have had present addresses taken for
// absent because their replies came too late: the search goes back to the
// first of them and forgets what it found from there on.
TEST(MapSearch, SilencesTakenBackAreAskedAgainFromTheFirst)
{
    model_device device;
    device.set(0, 9);
    device.set(12, 30);
    device.silent_for_missing = true;
    begin_map_search(search, 0, 30, 125);
    int asked = 0;
    // Up to the first address taken for absent, and past it.
    while (search.position <= 14 && asked < 100) {
        const map_step step = next_map_step(search);
        ASSERT_EQ(step.kind, map_step_kind::ask_block);
        take_map_reply(search, device.ask(step.block_first, step.block_count));
        ++asked;
    }
    ASSERT_EQ(search.silent_absent_from, 10);
    take_back_silences(search);
    EXPECT_EQ(search.position, 10);
    EXPECT_EQ(search.silent_absent_from, -1);
    ASSERT_EQ(search.range_count, 1);
    EXPECT_EQ(search.ranges[0].last, 9);
    const map_step step = next_map_step(search);
    EXPECT_EQ(step.kind, map_step_kind::ask_block);
    EXPECT_EQ(step.block_first, 10);
    EXPECT_EQ(step.block_count, 1);
    // Without a silence taken for absent, only the last block is asked again.
    begin_map_search(search, 0, 30, 125);
    take_back_silences(search);
    EXPECT_EQ(next_map_step(search).block_count, 31);
}

TEST(MapSearch, ASlaveFoundSilentByTheDriverEndsTheMapWhereItsSilenceBegan)
{
    model_device device;
    device.set(0, 999);
    begin_map_search(search, 0, 999, 125);
    take_map_reply(search, device.ask(0, 125));
    take_map_reply(search, block_reply::silent);
    end_map_search_silent(search);
    EXPECT_EQ(search.outcome, map_outcome::device_silent);
    EXPECT_EQ(map_cut_at(search), 125);
    EXPECT_EQ(next_map_step(search).kind, map_step_kind::finished);
}

// Holes of 1 to 5 absent registers cut a full table into 10 ranges and 20
// registers standing alone; seeded, so that a failure can be repeated.
model_device holed_table(std::uint32_t seed, int& absent)
{
    std::mt19937 random(seed);
    model_device device;
    device.set(0, 65535);
    absent = 0;
    // 30 pieces: where each hole goes, in order; pieces 0, 3, 6, ... and
    // the last are ranges, the others lone registers.
    int at = 0;
    for (int piece = 0; piece < 30; ++piece) {
        const bool range = piece % 3 == 0 || piece == 29;
        at += range ? 6000 + static_cast<int>(random() % 500) : 1;
        const int hole = 1 + static_cast<int>(random() % 5);
        for (int a = at; a < at + hole && piece < 29; ++a)
            device.present[static_cast<std::size_t>(a)] = false;
        absent += piece < 29 ? hole : 0;
        at += hole;
    }
    return device;
}

TEST(MapSearch, AHoledTableTakesAtMostOneTwentiethOfTheRequestsOfReadingOneByOne)
{
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        int absent = 0;
        model_device device = holed_table(seed, absent);
        const ranges expected = truth(device, 0, 65535);
        ASSERT_EQ(expected.size(), 30u) << "seed " << seed;
        const map_run run = run_map(device, 0, 65535, 125);
        EXPECT_EQ(run.found, expected) << "seed " << seed;
        EXPECT_LE(run.requests, 65536 / 20) << "seed " << seed;
    }
}

TEST(MapSearch, AMostlyEmptySpanCostsAboutOneRequestPerAbsentAddress)
{
    model_device device;
    device.set(1000, 1099);
    device.set(5000, 5099);
    device.set(9900, 9999);
    const map_run run = run_map(device, 0, 9999, 125);
    EXPECT_EQ(run.found, truth(device, 0, 9999));
    // The least any exact search needs: each of the 9700 absent registers
    // asked once, and one block for each range.
    const int least = 9700 + 3;
    EXPECT_GE(run.requests, least);
    EXPECT_LE(run.requests, least + least / 100);
}

// Random tables of every kind of device, against the model: the map is
// exact, and the requests stay within what the rules allow (per boundary
// between present and absent, a halving down to one address and a doubling
// back up; one per absent address; one per full block).
TEST(MapSearch, RandomTablesAreMappedExactly)
{
    std::mt19937 random(2024);
    for (int round = 0; round < 200; ++round) {
        model_device device;
        const int first = static_cast<int>(random() % 65536);
        const int last = first + static_cast<int>(random() % std::min(4000, 65536 - first));
        const int density = static_cast<int>(random() % 100);
        const int run_length = 1 + static_cast<int>(random() % 300);
        bool on = random() % 2 == 0;
        for (int a = first; a <= last; ++a) {
            if (random() % static_cast<unsigned>(run_length) == 0)
                on = static_cast<int>(random() % 100) < density;
            device.present[static_cast<std::size_t>(a)] = on;
        }
        const int limits[] = {125, 100, 64, 16, 7, 1};
        device.largest = limits[random() % 6];
        device.silent_for_missing = random() % 4 == 0;
        const ranges expected = truth(device, first, last);
        const map_run run = run_map(device, first, last, 125);
        ASSERT_EQ(run.found, expected) << "round " << round << " span " << first << "-" << last
                                       << " largest " << device.largest << " silent "
                                       << device.silent_for_missing;
        ASSERT_EQ(run.outcome, map_outcome::complete) << "round " << round;
        int absent = last - first + 1;
        for (const auto& [from, to] : expected)
            absent -= to - from + 1;
        const int boundaries = 2 * static_cast<int>(expected.size()) + 1;
        const int per_boundary = 2 * (7 + 2) + 1;
        const int repeat = device.silent_for_missing ? 2 : 1;
        const int checks = device.silent_for_missing ? (last - first + 1) / 2 + 1 : 0;
        const int limit_search = 2 * 7;
        const int bound = repeat * (absent + boundaries * per_boundary)
                          + (last - first + 1) / device.largest + 1 + limit_search + checks;
        EXPECT_LE(run.requests, bound)
            << "round " << round << " span " << first << "-" << last << " largest "
            << device.largest << " silent " << device.silent_for_missing << " absent " << absent
            << " ranges " << expected.size();
    }
}

} // namespace
