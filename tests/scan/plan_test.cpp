/*
 * Checks which line settings a run sweeps and in what order, how long it is estimated to take, and
 * what it says about both. Most tests start from a command line: the real parser makes the
 * settings, the plan is built from them, and shown() turns each entry into text so that a whole
 * plan compares with a list of strings. A plan's size counts all the settings asked for, even
 * beyond the 64 that can be swept, so plan_fits has to be asked before a plan is used.
 */
#include "scan/plan.h"

#include "cli/command_line.h"
#include "report/run_messages.h"

#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Settings as the program would take them from this command line (after the
// program name); the port /dev/ttyS0 is added at the end.
scan_settings settings_from(std::vector<std::string> args)
{
    // The parser gets the arguments as main would, with the program name in front.
    args.insert(args.begin(), "kortel");
    args.push_back("/dev/ttyS0");
    // Filled only after the last change to `args`: inserting or appending may move the strings and
    // leave these pointers dangling.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // Ends the array with a null pointer as main's argv does; the argument count passed below
    // leaves it out.
    argv.push_back(nullptr);
    scan_settings settings{};
    int exit_status = -1;
    const bool accepted =
        parse_command_line(static_cast<int>(args.size()), argv.data(), settings, exit_status);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns settings.
    EXPECT_TRUE(accepted) << "command line refused, status " << exit_status;
    // The port pointed into `args`, which goes away here; the plan does not use it.
    settings.ports[0] = nullptr;
    return settings;
}

// A setting as every message names it: "9600-8E1", and "9600-7E1-ASCII" in
// Modbus ASCII.
std::string shown(const line_setting& line)
{
    char text[64];
    // Spells the text out here, apart from the program's own function for it, so the two do not
    // share a mistake. Adding '0' gives a digit for 0 to 9 only.
    std::snprintf(text, sizeof text, "%d-%c%c%c%s", line.baud, '0' + line.data_bits, line.parity,
                  '0' + line.stop_bits, line.framing == line_framing::ascii ? "-ASCII" : "");
    return text;
}

std::vector<std::string> shown(const scan_plan& plan)
{
    std::vector<std::string> entries;
    // The size can be larger than the array, as with the plans of 72 and 80 settings below, so the
    // second condition keeps the loop from reading past the end.
    for (int i = 0; i < plan.size && i < max_plan_settings; ++i)
        entries.push_back(shown(plan.settings[i]));
    return entries;
}

// The plan of -T in RTU: for each of four rates 8N1 comes before 8E1. It is also the first half of
// the plan for both framings further down.
const std::vector<std::string> standard_eight{
    "9600-8N1",  "9600-8E1",  "19200-8N1",  "19200-8E1",
    "38400-8N1", "38400-8E1", "115200-8N1", "115200-8E1",
};

// Each mode replaces only what it scans: -B ignores -b but keeps the format of -d, -D ignores -d
// but keeps the rate of -b, and -T ignores both. When several modes are given the last one holds,
// so "-T -D" makes 2 settings and "-D -T" makes 8. Without a mode the plan is the one setting
// given, taken as typed, even "300-5X3".
TEST(build_scan_plan_test, plan_for_each_mode)
{
    const struct {
        std::vector<std::string> args;
        int size;
        std::vector<std::string> entries;
    } cases[] = {
        {{}, 1, {"115200-8N1"}},
        {{"-b", "19200", "-d", "8E1"}, 1, {"19200-8E1"}},
        {{"-b", "300", "-d", "5X3"}, 1, {"300-5X3"}},
        {{"-B"}, 4, {"9600-8N1", "19200-8N1", "38400-8N1", "115200-8N1"}},
        {{"-B", "-d", "7E1"}, 4, {"9600-7E1", "19200-7E1", "38400-7E1", "115200-7E1"}},
        {{"-B", "-b", "4800", "-d", "7E1"},
         4,
         {"9600-7E1", "19200-7E1", "38400-7E1", "115200-7E1"}},
        {{"-B", "-d", "8e1"}, 4, {"9600-8e1", "19200-8e1", "38400-8e1", "115200-8e1"}},
        {{"-B", "-d", "7O2"}, 4, {"9600-7O2", "19200-7O2", "38400-7O2", "115200-7O2"}},
        {{"-D"}, 2, {"115200-8N1", "115200-8E1"}},
        {{"-D", "-b", "9600", "-d", "7O2"}, 2, {"9600-8N1", "9600-8E1"}},
        {{"-D", "-b", "300"}, 2, {"300-8N1", "300-8E1"}},
        {{"-D", "-d", "8e1"}, 2, {"115200-8N1", "115200-8E1"}},
        {{"-T"}, 8, standard_eight},
        {{"-T", "-b", "300", "-d", "7E1"}, 8, standard_eight},
        {{"-T", "-B"}, 4, {"9600-8N1", "19200-8N1", "38400-8N1", "115200-8N1"}},
        {{"-T", "-D"}, 2, {"115200-8N1", "115200-8E1"}},
        {{"-D", "-T"}, 8, standard_eight},
    };
    for (const auto& c : cases) {
        std::string command;
        for (const std::string& arg : c.args)
            command += arg + " ";
        SCOPED_TRACE("kortel " + command + "/dev/ttyS0");
        const scan_plan plan = build_scan_plan(settings_from(c.args));
        EXPECT_EQ(plan.size, c.size);
        EXPECT_EQ(shown(plan), c.entries);
    }
}

// The settings are filled in by hand, past the parser, with values no real line has. The plan must
// pass them on unchanged: it neither checks numbers nor turns 'q' into a capital.
TEST(build_scan_plan_test, entries_hold_the_parity_letter_and_numbers_as_given)
{
    scan_settings settings{};
    settings.line = line_setting{-7, 9, 'q', 0, nullptr};
    settings.mode = scan_mode::single;
    const scan_plan single = build_scan_plan(settings);
    // Must hold before settings[0] is read, so it ends the test when it fails.
    ASSERT_EQ(single.size, 1);
    EXPECT_EQ(single.settings[0].baud, -7);
    EXPECT_EQ(single.settings[0].data_bits, 9);
    EXPECT_EQ(single.settings[0].parity, 'q');
    EXPECT_EQ(single.settings[0].stop_bits, 0);

    // The same settings in another mode: only the baud may now differ from entry to entry, while
    // 9, 'q' and 0 stay in all four.
    settings.mode = scan_mode::baud_scan;
    const scan_plan bauds = build_scan_plan(settings);
    ASSERT_EQ(bauds.size, 4);
    for (int i = 0; i < bauds.size; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bauds.settings[i].data_bits, 9);
        EXPECT_EQ(bauds.settings[i].parity, 'q');
        EXPECT_EQ(bauds.settings[i].stop_bits, 0);
    }
}

// The estimate is timeout times addresses times plan size, in milliseconds, divided by 1000 with
// the fraction dropped. Both ends of the address range count: 100 ms for 247 addresses and 8
// settings is 197600 ms, so 197 seconds. With 1100000 ms the product is 2173600000, more than an
// int holds, so it has to be worked out in a wider type before the division brings it back into
// range.
TEST(estimate_eta_test, worked_values)
{
    const struct {
        std::vector<std::string> args;
        // Passed to the estimate as it stands, not taken from a plan built out of `args`, so it
        // has to match the mode by hand.
        int plan_size;
        int expected;
    } cases[] = {
        {{"-T"}, 8, 197}, // 197.6
        {{"-D"}, 2, 49},  // 49.4
        {{"-B", "-o", "200", "-f", "1", "-t", "30"}, 4, 24},
        {{}, 1, 24},                            // 24.7
        {{"-T", "-f", "10", "-t", "20"}, 8, 8}, // 11 addresses: 8.8
        {{"-T", "-o", "0"}, 8, 0},
        {{"-T", "-o", "-5"}, 8, -9}, // -9.88, truncated toward zero
        {{"-o", "-1"}, 1, 0},        // -0.247
        // The product leaves 32 bits, the estimate does not.
        {{"-T", "-o", "1100000"}, 8, 2173600},
        {{"-f", "5", "-t", "5", "-o", "2147483647"}, 1, 2147483},
        // Beyond INT_MAX seconds the estimate stays at INT_MAX.
        {{"-T", "-o", "2000000000"}, 8, INT_MAX},
        {{"-T", "-o", "2147483647"}, 8, INT_MAX},
    };
    for (const auto& c : cases) {
        std::string command;
        for (const std::string& arg : c.args)
            command += arg + " ";
        SCOPED_TRACE("kortel " + command + "/dev/ttyS0");
        EXPECT_EQ(estimate_eta(settings_from(c.args), c.plan_size), c.expected);
    }
}

// The estimate is handed in, so only its layout is tested here. 197 seconds is 3 minutes and 17
// seconds, shown as 03:17; minutes do not turn into hours, so 6000 seconds is 100:00; and a
// negative estimate is shown as 00:00. The timeout has no such floor and is printed as -5ms.
TEST(plan_banners_test, both_banners_byte_for_byte)
{
    const struct {
        const char* port;
        std::vector<std::string> args;
        int plan_size;
        int eta;
        const char* expected;
    } cases[] = {
        {"/dev/ttyUSB0",
         {"-T"},
         8,
         197,
         "kortel: universal scan on /dev/ttyUSB0, addresses 1-247, timeout 100ms\n"
         "kortel: scanning 8 combination(s), ETA ~03:17\n"},
        {"/dev/ttyS1",
         {"-D"},
         2,
         49,
         "kortel: universal scan on /dev/ttyS1, addresses 1-247, timeout 100ms\n"
         "kortel: scanning 2 combination(s), ETA ~00:49\n"},
        {"/dev/ttyS1",
         {"-B", "-o", "200", "-f", "1", "-t", "30"},
         4,
         24,
         "kortel: universal scan on /dev/ttyS1, addresses 1-30, timeout 200ms\n"
         "kortel: scanning 4 combination(s), ETA ~00:24\n"},
        {"/dev/ttyS1",
         {"-T", "-o", "-5", "-f", "10", "-t", "20"},
         8,
         -1,
         "kortel: universal scan on /dev/ttyS1, addresses 10-20, timeout -5ms\n"
         "kortel: scanning 8 combination(s), ETA ~00:00\n"},
        {"/dev/ttyS1",
         {"-T"},
         8,
         6000,
         "kortel: universal scan on /dev/ttyS1, addresses 1-247, timeout 100ms\n"
         "kortel: scanning 8 combination(s), ETA ~100:00\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const scan_settings settings = settings_from(c.args);
        // The values are matched to the outline's fields by position, so their order here must
        // follow the order of its declaration.
        const scan_outline outline{settings.first_address, settings.last_address,
                                   settings.timeout_ms,    settings.register_count,
                                   settings.start_register, settings.input_registers,
                                   "RTU"};
        stderr_capture capture;
        say_port_banners(c.port, outline, settings.line, c.plan_size, false, c.plan_size, c.eta);
        // The line about registers is the same in every case, since no case gives an option for
        // them, and is added here once.
        EXPECT_EQ(capture.text(), std::string(c.expected)
                                      + "kortel: reading 1 register(s) starting at 0\n\n");
    }
}

} // namespace

// The rates form the outer loop and the formats the inner one, both in the order typed, not
// sorted: 9600 takes all its formats before 1200 starts. A missing list is filled by the single
// value of -b or -d, or its default. Of repeats the first spelling stays, so "8N1,8n1" leaves 8N1,
// while a lone "8e1" keeps its small letter.
TEST(build_scan_plan_test, lists_cross_baud_by_baud_without_repeats)
{
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> entries;
    } cases[] = {
        {{"--bauds=4800,57600"}, {"4800-8N1", "57600-8N1"}},
        {{"-d", "8E1", "--bauds=4800,57600"}, {"4800-8E1", "57600-8E1"}},
        {{"-b", "19200", "--formats=8O1,8N2"}, {"19200-8O1", "19200-8N2"}},
        {{"--bauds=9600,1200", "--formats=8N2,8e1"},
         {"9600-8N2", "9600-8e1", "1200-8N2", "1200-8e1"}},
        // Repeats, also in another case of the parity letter, are swept once.
        {{"--bauds=9600,9600,4800", "--formats=8N1,8n1,8E1"},
         {"9600-8N1", "9600-8E1", "4800-8N1", "4800-8E1"}},
        // The lists replace -B, -D and -T, whichever comes first.
        {{"-T", "--bauds=2400"}, {"2400-8N1"}},
        {{"--formats=7E1", "-B"}, {"115200-7E1"}},
        {{"--bauds=230400,921600"}, {"230400-8N1", "921600-8N1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const scan_plan plan = build_scan_plan(settings_from(c.args));
        EXPECT_EQ(shown(plan), c.entries);
        EXPECT_EQ(plan.size, static_cast<int>(c.entries.size()));
    }
}

// The order is part of what is tested, since it decides which settings are tried first. The four
// formats of a rate therefore do not stand together at the head of the list, only further down.
TEST(build_scan_plan_test, all_settings_puts_the_common_ones_first)
{
    const std::vector<std::string> expected{
        "9600-8N1",  "19200-8E1", "19200-8N1", "9600-8E1",   "38400-8N1",  "115200-8N1",
        "57600-8N1", "4800-8N1",  "9600-8O1",  "9600-8N2",   "19200-8O1",  "19200-8N2",
        "38400-8E1", "38400-8O1", "38400-8N2", "115200-8E1", "115200-8O1", "115200-8N2",
        "57600-8E1", "57600-8O1", "57600-8N2", "4800-8E1",   "4800-8O1",   "4800-8N2",
        "2400-8N1",  "2400-8E1",  "2400-8O1",  "2400-8N2",   "1200-8N1",   "1200-8E1",
        "1200-8O1",  "1200-8N2",
    };
    // The second command line adds --bauds and -T and must give the same 32 settings:
    // --all-settings wins over both.
    for (const auto& args : {std::vector<std::string>{"--all-settings"},
                             std::vector<std::string>{"--all-settings", "--bauds=9600", "-T"}}) {
        const scan_plan plan = build_scan_plan(settings_from(args));
        EXPECT_EQ(shown(plan), expected);
        EXPECT_EQ(plan.size, 32);
    }
    // Every pair of the eight baud rates and four formats, once.
    const std::vector<std::string> entries =
        shown(build_scan_plan(settings_from({"--all-settings"})));
    // 32 different pairs found once each in a plan of 32 leave no room for another setting. This
    // also guards the list typed above against a slip of its own.
    for (int baud : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
        for (const char* format : {"8N1", "8E1", "8O1", "8N2"})
            EXPECT_EQ(
                std::count(entries.begin(), entries.end(), std::to_string(baud) + "-" + format), 1);
}

TEST(build_scan_plan_test, a_plan_of_more_than_64_entries_is_refused)
{
    // 8 bauds with 8 formats make 64 and are swept; one more baud is 72.
    const std::string eight_formats = "--formats=8N1,8E1,8O1,8N2,7N1,7E1,7O1,7N2";
    const scan_plan fits = build_scan_plan(
        settings_from({"--bauds=1200,2400,4800,9600,19200,38400,57600,115200", eight_formats}));
    EXPECT_EQ(fits.size, 64);
    // The last entry pairs the last rate with the last format, which shows that the 64th place is
    // filled and that the order holds to the end.
    EXPECT_EQ(shown(fits.settings[63]), "115200-7N2");
    stderr_capture quiet;
    EXPECT_TRUE(plan_fits(fits));
    EXPECT_EQ(quiet.text(), "");

    const scan_plan too_large = build_scan_plan(settings_from(
        {"--bauds=1200,2400,4800,9600,19200,38400,57600,115200,230400", eight_formats}));
    // The size goes on counting after the 64th setting, 9 rates times 8 formats, so that the
    // message can name the real number instead of a cut-off one.
    EXPECT_EQ(too_large.size, 72);
    stderr_capture said;
    EXPECT_FALSE(plan_fits(too_large));
    EXPECT_EQ(said.text(), "Error: the sweep has 72 line settings; at most 64 can be swept\n");
}

// The expected values multiply first and divide last, as the estimate must: 790400 ms gives 790
// seconds, and 384000 ms gives 384. The second settings would make a plan of one entry, so the 64
// can only come from the argument.
TEST(estimate_eta_test, grows_with_the_plan_size)
{
    scan_settings s = settings_from({"--all-settings", "-o", "100"});
    EXPECT_EQ(estimate_eta(s, 32), 100 * 247 * 32 / 1000);
    s = settings_from({"-o", "200", "-f", "1", "-t", "30"});
    EXPECT_EQ(estimate_eta(s, 64), 200 * 30 * 64 / 1000);
}

// The plan is made whole for one framing before the next begins, in the order of --framing, with a
// repeated framing dropped. A format that was given serves every framing, but -D and -T bring
// their own pair for each: 8N1 and 8E1 in RTU, 7E1 and 8N1 in ASCII. Repeats are dropped within a
// framing only, so "7E1,7e1" in two framings leaves two settings, not one or four.
TEST(build_scan_plan_test, each_framing_in_the_order_given)
{
    const std::vector<std::string> ascii_total{
        "9600-7E1-ASCII",  "9600-8N1-ASCII",  "19200-7E1-ASCII",  "19200-8N1-ASCII",
        "38400-7E1-ASCII", "38400-8N1-ASCII", "115200-7E1-ASCII", "115200-8N1-ASCII",
    };
    // The 8 settings in RTU followed by the 8 in ASCII, 16 in all; the framings are not
    // interleaved rate by rate.
    std::vector<std::string> both_total = standard_eight;
    both_total.insert(both_total.end(), ascii_total.begin(), ascii_total.end());
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> entries;
    } cases[] = {
        // Without -d, Modbus ASCII takes the standard's 7E1.
        {{"--framing=ascii"}, {"115200-7E1-ASCII"}},
        {{"--framing=ASCII"}, {"115200-7E1-ASCII"}},
        {{"--framing=rtu"}, {"115200-8N1"}},
        {{"--framing=rtu,ascii"}, {"115200-8N1", "115200-7E1-ASCII"}},
        {{"--framing=ascii,rtu"}, {"115200-7E1-ASCII", "115200-8N1"}},
        {{"--framing=Ascii,ascii,ASCII"}, {"115200-7E1-ASCII"}},
        {{"--framing=rtu,ascii,rtu"}, {"115200-8N1", "115200-7E1-ASCII"}},
        // The last --framing holds.
        {{"--framing=ascii", "--framing=rtu"}, {"115200-8N1"}},
        // -d holds for every framing.
        {{"-b", "9600", "-d", "8N1", "--framing=ascii"}, {"9600-8N1-ASCII"}},
        {{"-d", "8E1", "--framing=rtu,ascii"}, {"115200-8E1", "115200-8E1-ASCII"}},
        {{"--framing=ascii", "-d", "7O2", "-b", "1200"}, {"1200-7O2-ASCII"}},
        {{"-B", "--framing=ascii"},
         {"9600-7E1-ASCII", "19200-7E1-ASCII", "38400-7E1-ASCII", "115200-7E1-ASCII"}},
        {{"-B", "-d", "8N1", "--framing=rtu,ascii"},
         {"9600-8N1", "19200-8N1", "38400-8N1", "115200-8N1", "9600-8N1-ASCII", "19200-8N1-ASCII",
          "38400-8N1-ASCII", "115200-8N1-ASCII"}},
        // A format scan in ASCII: 7E1, then 8N1, whatever -d says.
        {{"-D", "-b", "9600", "--framing=ascii"}, {"9600-7E1-ASCII", "9600-8N1-ASCII"}},
        {{"-D", "-d", "8O1", "--framing=ascii"}, {"115200-7E1-ASCII", "115200-8N1-ASCII"}},
        {{"-D", "--framing=rtu,ascii"},
         {"115200-8N1", "115200-8E1", "115200-7E1-ASCII", "115200-8N1-ASCII"}},
        {{"-T", "--framing=ascii"}, ascii_total},
        {{"-T", "-d", "8E2", "--framing=ascii"}, ascii_total},
        {{"-T", "--framing=rtu,ascii"}, both_total},
        {{"--bauds=9600,19200", "--framing=ascii"}, {"9600-7E1-ASCII", "19200-7E1-ASCII"}},
        {{"--bauds=4800", "-d", "8N1", "--framing=ascii"}, {"4800-8N1-ASCII"}},
        {{"--formats=8O1", "--framing=ascii"}, {"115200-8O1-ASCII"}},
        {{"--bauds=9600", "--formats=8N1,7E1", "--framing=ascii,rtu"},
         {"9600-8N1-ASCII", "9600-7E1-ASCII", "9600-8N1", "9600-7E1"}},
        // The same line setting in each framing is two settings.
        {{"--bauds=9600", "--formats=7E1,7e1", "--framing=rtu,ascii"},
         {"9600-7E1", "9600-7E1-ASCII"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const scan_plan plan = build_scan_plan(settings_from(c.args));
        EXPECT_EQ(shown(plan), c.entries);
        EXPECT_EQ(plan.size, static_cast<int>(c.entries.size()));
        // Every setting of a run given --framing says so (its JSON names
        // the framing).
        for (int i = 0; i < plan.size && i < max_plan_settings; ++i)
            EXPECT_TRUE(plan.settings[i].framing_named) << i;
        // What plan_has_framing should say is read from the expected texts, so the table needs no
        // column for it: an entry with the suffix means ASCII, and one without it means RTU.
        const bool ascii = std::any_of(c.entries.begin(), c.entries.end(), [](const std::string& e) {
            return e.find("-ASCII") != std::string::npos;
        });
        const bool rtu = std::any_of(c.entries.begin(), c.entries.end(), [](const std::string& e) {
            return e.find("-ASCII") == std::string::npos;
        });
        EXPECT_EQ(plan_has_framing(plan, line_framing::ascii), ascii);
        EXPECT_EQ(plan_has_framing(plan, line_framing::rtu), rtu);
    }
    // Without --framing nothing says a framing.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-T"},
                             std::vector<std::string>{"--all-settings"}}) {
        // These plans are still RTU, but `framing_named` stays false: the flag tells a framing
        // that was asked for from one that is merely the default, which the framing alone cannot
        // show.
        const scan_plan plan = build_scan_plan(settings_from(args));
        for (int i = 0; i < plan.size; ++i) {
            EXPECT_FALSE(plan.settings[i].framing_named);
            EXPECT_EQ(plan.settings[i].framing, line_framing::rtu);
        }
        EXPECT_FALSE(plan_has_framing(plan, line_framing::ascii));
    }
}

// The expected lists stand in their own parentheses because the preprocessor would otherwise split
// the macro's arguments at the commas inside the braces.
TEST(build_scan_plan_test, a_format_the_command_line_ignores_leaves_ascii_at_7e1)
{
    // "-d 8N" is too short to be a format and changes nothing: RTU keeps
    // its 8N1, and Modbus ASCII its 7E1, as without -d.
    EXPECT_EQ(shown(build_scan_plan(settings_from({"-d", "8N", "--framing=rtu,ascii"}))),
              (std::vector<std::string>{"115200-8N1", "115200-7E1-ASCII"}));
    // One that is read still holds after one that is not.
    EXPECT_EQ(shown(build_scan_plan(settings_from({"-d", "8E1", "-d", "8", "--framing=rtu,ascii"}))),
              (std::vector<std::string>{"115200-8E1", "115200-8E1-ASCII"}));
}

TEST(build_scan_plan_test, all_settings_in_both_framings_make_64)
{
    // The same 32 settings, in the same order, as --all-settings gives without --framing; naming
    // RTU must not change them.
    const std::vector<std::string> rtu{
        "9600-8N1",  "19200-8E1", "19200-8N1", "9600-8E1",   "38400-8N1",  "115200-8N1",
        "57600-8N1", "4800-8N1",  "9600-8O1",  "9600-8N2",   "19200-8O1",  "19200-8N2",
        "38400-8E1", "38400-8O1", "38400-8N2", "115200-8E1", "115200-8O1", "115200-8N2",
        "57600-8E1", "57600-8O1", "57600-8N2", "4800-8E1",   "4800-8O1",   "4800-8N2",
        "2400-8N1",  "2400-8E1",  "2400-8O1",  "2400-8N2",   "1200-8N1",   "1200-8E1",
        "1200-8O1",  "1200-8N2",
    };
    // The standard's 7E1 and the 8N1 many devices are left at, at the common
    // rates first; then every pair of the eight rates and 7E1, 7O1, 7N2,
    // 8N1, baud by baud.
    const std::vector<std::string> ascii{
        "9600-7E1-ASCII",   "19200-7E1-ASCII",  "9600-8N1-ASCII",   "19200-8N1-ASCII",
        "38400-7E1-ASCII",  "4800-7E1-ASCII",   "115200-7E1-ASCII", "57600-7E1-ASCII",
        "9600-7O1-ASCII",   "9600-7N2-ASCII",   "19200-7O1-ASCII",  "19200-7N2-ASCII",
        "38400-7O1-ASCII",  "38400-7N2-ASCII",  "38400-8N1-ASCII",  "115200-7O1-ASCII",
        "115200-7N2-ASCII", "115200-8N1-ASCII", "57600-7O1-ASCII",  "57600-7N2-ASCII",
        "57600-8N1-ASCII",  "4800-7O1-ASCII",   "4800-7N2-ASCII",   "4800-8N1-ASCII",
        "2400-7E1-ASCII",   "2400-7O1-ASCII",   "2400-7N2-ASCII",   "2400-8N1-ASCII",
        "1200-7E1-ASCII",   "1200-7O1-ASCII",   "1200-7N2-ASCII",   "1200-8N1-ASCII",
    };
    // Takes the first list by value and appends to that copy, so `rtu` and `ascii` stay whole for
    // the other cases.
    const auto then = [](std::vector<std::string> first, const std::vector<std::string>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    const struct {
        const char* framing;
        std::vector<std::string> entries;
    } cases[] = {
        {"--framing=ascii", ascii},
        {"--framing=rtu,ascii", then(rtu, ascii)},
        {"--framing=ascii,rtu", then(ascii, rtu)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framing);
        const scan_plan plan = build_scan_plan(settings_from({"--all-settings", c.framing}));
        EXPECT_EQ(plan.size, static_cast<int>(c.entries.size()));
        EXPECT_EQ(shown(plan), c.entries);
        stderr_capture quiet;
        // Two framings of 32 settings make exactly 64, which is still accepted: the limit itself
        // is allowed, and this largest built-in plan just reaches it.
        EXPECT_TRUE(plan_fits(plan));
        EXPECT_EQ(quiet.text(), "");
    }
    // Every pair of the eight rates and the four ASCII formats, once.
    const std::vector<std::string> entries =
        shown(build_scan_plan(settings_from({"--all-settings", "--framing=ascii"})));
    // Each framing has its own four formats: 7O1 and 7N2 take the place of RTU's 8O1 and 8N2, and
    // 7E1 that of 8E1. The list in the test therefore differs from the one for RTU.
    for (int baud : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
        for (const char* format : {"7E1", "7O1", "7N2", "8N1"})
            EXPECT_EQ(std::count(entries.begin(), entries.end(),
                                 std::to_string(baud) + "-" + format + "-ASCII"),
                      1);
}

// Framings multiply the plan as rates and formats do: 8 rates, 4 formats and 2 framings make 64,
// and a fifth format makes 80.
TEST(build_scan_plan_test, both_framings_count_towards_the_limit_of_64)
{
    const std::string eight_bauds = "--bauds=1200,2400,4800,9600,19200,38400,57600,115200";
    const scan_plan fits =
        build_scan_plan(settings_from({eight_bauds, "--formats=8N1,8E1,8O1,8N2", "--framing=rtu,ascii"}));
    EXPECT_EQ(fits.size, 64);
    // Entries 31 and 32 are the two sides of the border between the framings: the last of the 32
    // in RTU and the first in ASCII.
    EXPECT_EQ(shown(fits.settings[31]), "115200-8N2");
    EXPECT_EQ(shown(fits.settings[32]), "1200-8N1-ASCII");
    EXPECT_EQ(shown(fits.settings[63]), "115200-8N2-ASCII");
    stderr_capture quiet;
    EXPECT_TRUE(plan_fits(fits));
    EXPECT_EQ(quiet.text(), "");

    const scan_plan too_large = build_scan_plan(
        settings_from({eight_bauds, "--formats=8N1,8E1,8O1,8N2,7E1", "--framing=ascii,rtu"}));
    EXPECT_EQ(too_large.size, 80);
    // The question can be put to a plan that is too large as well. ASCII comes first here, so its
    // settings are among those the plan has room for.
    EXPECT_TRUE(plan_has_framing(too_large, line_framing::ascii));
    stderr_capture said;
    EXPECT_FALSE(plan_fits(too_large));
    EXPECT_EQ(said.text(), "Error: the sweep has 80 line settings; at most 64 can be swept\n");
}

// The text comes from the settings through outline_of, not from a literal as in the banner test,
// so it also shows that a repeated framing is named once: "ASCII,ascii,rtu" gives "ASCII and RTU".
TEST(plan_banners_test, the_runs_first_line_names_its_framings_in_their_order)
{
    const struct {
        std::vector<std::string> args;
        const char* framings;
    } cases[] = {
        {{}, "RTU"},
        {{"--framing=rtu"}, "RTU"},
        {{"--framing=ascii"}, "ASCII"},
        {{"--framing=rtu,ascii"}, "RTU and ASCII"},
        {{"--framing=ascii,rtu"}, "ASCII and RTU"},
        {{"--framing=ASCII,ascii,rtu"}, "ASCII and RTU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The settings are a temporary that is gone after this statement, so the outline must not
        // point into them.
        const scan_outline outline = outline_of(settings_from(c.args));
        stderr_capture capture;
        say_run_start(outline);
        EXPECT_EQ(capture.text(), std::string("kortel: scanning for Modbus ") + c.framings
                                      + " slaves (addresses 1-247).\n"
                                        "kortel: use only on ports where Modbus sensors are "
                                        "expected.\n\n");
    }
}
