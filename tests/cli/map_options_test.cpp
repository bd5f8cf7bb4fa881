// --map and its options on the command line: the tables and the spans taken
// exactly as written (spans in order, joined where they overlap or touch),
// anything else refused with the line that says what the option takes.

#include "cli/command_line.h"
#include "cli/parsed_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The options given, then a port.
parsed parse_with_port(std::vector<std::string> args)
{
    // The port goes last, so an option whose value is a separate argument, such as "--map-range",
    // "100-199", still has that value right behind it.
    args.push_back("/dev/ttyUSB0");
    return parse(std::move(args));
}

// Copies only the first table_count entries, in their stored order, so whatever the rest of the
// array holds cannot affect a comparison.
std::vector<modbus_table> tables_of(const map_settings& m)
{
    return std::vector<modbus_table>(m.tables, m.tables + m.table_count);
}

using T = modbus_table;

using spans = std::vector<std::pair<int, int>>;

// Both ends belong to a span: 0-0 is one address and 0-65535 is 65536 of them. Pairs are used
// because they compare and print in a failure message without further code.
spans spans_of(const map_settings& m)
{
    spans found;
    for (int i = 0; i < m.span_count; ++i)
        found.emplace_back(m.spans[i].first, m.spans[i].last);
    return found;
}

// Either --map-tables or --map-range is enough to set wanted, without --map. The one left out
// keeps its default: the holding table, or the span 0-65535.
TEST(MapOptions, TheDefaultsAndWhatEachOptionSets)
{
    // Numbers are decimal whatever zeros lead them: 007-08 gives 7 and 8, though 08 is no octal
    // number. The limit is on the value, not on the digits, so the twelve digits of 000000000001
    // are read as 1.
    const struct {
        std::vector<std::string> args;
        bool wanted;
        std::vector<modbus_table> tables;
        int first;
        int last;
    } cases[] = {
        {{}, false, {T::holding}, 0, 65535},
        {{"--map"}, true, {T::holding}, 0, 65535},
        {{"--map-tables=coils"}, true, {T::coils}, 0, 65535},
        {{"--map-tables", "discrete,input,holding,coils"},
         true,
         {T::discrete, T::input, T::holding, T::coils},
         0,
         65535},
        // Repeated entries are taken once, where they first come.
        {{"--map-tables=input,coils,input,input,coils"}, true, {T::input, T::coils}, 0, 65535},
        // The last of several lists wins, as for every option.
        {{"--map-tables=coils", "--map-tables=holding"}, true, {T::holding}, 0, 65535},
        {{"--map-range=0-0"}, true, {T::holding}, 0, 0},
        {{"--map-range=65535-65535"}, true, {T::holding}, 65535, 65535},
        {{"--map-range", "100-199", "--map"}, true, {T::holding}, 100, 199},
        {{"--map-range=007-08"}, true, {T::holding}, 7, 8},
        {{"--map-range=000000000001-65535"}, true, {T::holding}, 1, 65535},
        {{"--map-tables=input", "--map-range=5-9"}, true, {T::input}, 5, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const parsed p = parse_with_port(c.args);
        // Fatal, since the settings are only worth comparing after an accepted command line; the
        // error text is printed to say why it was refused.
        ASSERT_TRUE(p.proceed) << p.err;
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.settings.map.wanted, c.wanted);
        EXPECT_EQ(tables_of(p.settings.map), c.tables);
        EXPECT_EQ(spans_of(p.settings.map), (spans{{c.first, c.last}}));
    }
}

TEST(MapOptions, AListOfSpansIsPutInOrderAndJoinedWhereTheyOverlapOrTouch)
{
    // Spans touch when one starts at the address after the other's end: 0-99 and 100-199 become
    // 0-199, while 101-199 leaves address 100 out and stays apart. One entry can close several
    // gaps: 5-45 reaches into 0-10, 20-30 and 40-50 and gives 0-50, while 11-19 touches 10 and 20
    // and leaves 40-50 alone.
    const struct {
        const char* value;
        spans taken;
    } cases[] = {
        {"0-99,1000-1099", {{0, 99}, {1000, 1099}}},
        {"40000-40099,30000-30099,1000-1099,0-99",
         {{0, 99}, {1000, 1099}, {30000, 30099}, {40000, 40099}}},
        // Overlapping, touching, inside another, and given twice.
        {"0-99,50-150", {{0, 150}}},
        {"0-99,100-199", {{0, 199}}},
        {"100-199,0-99", {{0, 199}}},
        {"0-99,101-199", {{0, 99}, {101, 199}}},
        {"10-20,0-65535", {{0, 65535}}},
        {"5-5,5-5", {{5, 5}}},
        // A span that joins two others already taken.
        {"0-10,20-30,40-50,5-45", {{0, 50}}},
        {"0-10,20-30,40-50,11-19", {{0, 30}, {40, 50}}},
        {"65535-65535,0-0", {{0, 0}, {65535, 65535}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const parsed p = parse_with_port({std::string("--map-range=") + c.value});
        ASSERT_TRUE(p.proceed) << p.err;
        EXPECT_TRUE(p.settings.map.wanted);
        EXPECT_EQ(spans_of(p.settings.map), c.taken);
    }
    // The last --map-range given is the list, as for every option.
    const parsed p = parse_with_port({"--map-range=0-9,20-29", "--map-range=5-6"});
    // 5-6 lies inside 0-9, so merging the two lists would give 0-9 and 20-29. Only replacing the
    // first list gives 5-6 alone.
    EXPECT_EQ(spans_of(p.settings.map), (spans{{5, 6}}));
}

// The limit is on the spans left after joining, not on the entries typed.
TEST(MapOptions, SixtyFourSpansFitAndASixtyFifthIsRefused)
{
    std::string list;
    // Appended piece by piece: g++ 12's optimiser takes "text" + a string
    // for an overlapping copy (-Wrestrict), a false alarm.
    for (int i = 0; i < 64; ++i) {
        if (i > 0)
            list += ',';
        // Gives 0-1, 10-11 and so on up to 630-631. Eight free addresses lie between neighbours,
        // so none of them join and all 64 remain.
        list += std::to_string(10 * i);
        list += '-';
        list += std::to_string(10 * i + 1);
    }
    const parsed fits = parse_with_port({"--map-range=" + list});
    ASSERT_TRUE(fits.proceed) << fits.err;
    EXPECT_EQ(fits.settings.map.span_count, 64);
    // A 65th span that joins two of them takes no more room.
    EXPECT_TRUE(parse_with_port({"--map-range=" + list + ",1-11"}).proceed);
    // 1000-1001 lies well past 631 and joins nothing, so it would need a 65th place. The 1-11
    // above instead bridges 0-1 and 10-11 into 0-11, which leaves 63 spans.
    const parsed refused = parse_with_port({"--map-range=" + list + ",1000-1001"});
    EXPECT_FALSE(refused.proceed);
    // Running out of room gives the same message as a badly written span, and quotes the entry
    // that did not fit, not the whole list.
    EXPECT_EQ(refused.err, "Error: --map-range takes up to 64 spans FROM-TO separated by commas, "
                           "each two numbers from 0 to 65535 with FROM no more than TO, not "
                           "\"1000-1001\"\n");
}

TEST(MapOptions, AnythingElseIsRefusedWithWhatTheOptionTakes)
{
    const std::string tables = "tables among holding, input, coils and discrete";
    const std::string range = "up to 64 spans FROM-TO separated by commas, each two numbers from 0 "
                              "to 65535 with FROM no more than TO";
    // Spaces are not trimmed, so " input" is refused and quoted with its space. An entry such as
    // -5 or 5- lacks one of its two numbers, and an empty value counts as one empty entry. In the
    // registers row the escape byte has to come back as the four visible characters \x1B, so that
    // printing the message does not pass the control sequence on to the terminal.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--map-tables=holdings"}, "Error: --map-tables takes " + tables + ", not \"holdings\"\n"},
        {{"--map-tables=Holding"}, "Error: --map-tables takes " + tables + ", not \"Holding\"\n"},
        {{"--map-tables=coils,,input"}, "Error: --map-tables takes " + tables + ", not \"\"\n"},
        {{"--map-tables="}, "Error: --map-tables takes " + tables + ", not \"\"\n"},
        {{"--map-tables=coils,"}, "Error: --map-tables takes " + tables + ", not \"\"\n"},
        {{"--map-tables=,coils"}, "Error: --map-tables takes " + tables + ", not \"\"\n"},
        {{"--map-tables=coils, input"},
         "Error: --map-tables takes " + tables + ", not \" input\"\n"},
        {{"--map-tables=coils,registers\x1b[2J"},
         "Error: --map-tables takes " + tables + ", not \"registers\\x1B[2J\"\n"},
        {{"--map-range=10-9"}, "Error: --map-range takes " + range + ", not \"10-9\"\n"},
        {{"--map-range=0-65536"}, "Error: --map-range takes " + range + ", not \"0-65536\"\n"},
        {{"--map-range=5"}, "Error: --map-range takes " + range + ", not \"5\"\n"},
        {{"--map-range=-5"}, "Error: --map-range takes " + range + ", not \"-5\"\n"},
        {{"--map-range=5-"}, "Error: --map-range takes " + range + ", not \"5-\"\n"},
        {{"--map-range=1-2-3"}, "Error: --map-range takes " + range + ", not \"1-2-3\"\n"},
        {{"--map-range=+1-2"}, "Error: --map-range takes " + range + ", not \"+1-2\"\n"},
        {{"--map-range= 1-2"}, "Error: --map-range takes " + range + ", not \" 1-2\"\n"},
        {{"--map-range=0x10-0x20"}, "Error: --map-range takes " + range + ", not \"0x10-0x20\"\n"},
        {{"--map-range="}, "Error: --map-range takes " + range + ", not \"\"\n"},
        // A list: the entry at fault is quoted.
        {{"--map-range=0-99,10-9"}, "Error: --map-range takes " + range + ", not \"10-9\"\n"},
        {{"--map-range=0-99,"}, "Error: --map-range takes " + range + ", not \"\"\n"},
        {{"--map-range=,0-99"}, "Error: --map-range takes " + range + ", not \"\"\n"},
        {{"--map-range=0-99,,5-6"}, "Error: --map-range takes " + range + ", not \"\"\n"},
        {{"--map-range=0-99, 5-6"}, "Error: --map-range takes " + range + ", not \" 5-6\"\n"},
        {{"--map-range=0-99;5-6"},
         "Error: --map-range takes " + range + ", not \"0-99;5-6\"\n"},
        {{"--map-range=0-99,5-65536"},
         "Error: --map-range takes " + range + ", not \"5-65536\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const parsed p = parse_with_port(c.args);
        // These checks are not fatal, so one failing row does not keep the later ones from being
        // tried.
        EXPECT_FALSE(p.proceed);
        EXPECT_EQ(p.exit_status, 1);
        // The whole text is compared, newline included, so a change to the wording or a second
        // line of output fails here.
        EXPECT_EQ(p.err, c.err);
    }
}

} // namespace
