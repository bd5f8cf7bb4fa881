/*
 * Checks how command-line arguments become scan settings, and what is printed when they are
 * refused or need a note. Most tests are tables: each row holds the arguments, parse() runs them,
 * and the outcome is compared with the row's expected settings or error text. Rows that should be
 * accepted assert `proceed` before their settings are read. Expected errors that end in the usage
 * text take it from usage_for(), so the wording is spelled out in full only in the last test.
 * Further tests follow the ports a run leaves out, the bounds quoted in the help, and an empty
 * argument vector.
 */
#include "cli/command_line.h"
#include "cli/parsed_command_line.h"
#include "report/usage.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Copies the first `port_count` names into strings, so that comparisons are by text and a failure
// prints the names. Entries past the count are not read.
std::vector<std::string> ports_of(const scan_settings& s)
{
    return std::vector<std::string>(s.ports, s.ports + s.port_count);
}

// Returns what print_usage() writes to standard error for this program name. GoogleTest allows one
// capture of standard error at a time, so call it before another capture starts or after it has
// ended, as the tests here do.
std::string usage_for(const char* name)
{
    testing::internal::CaptureStderr();
    print_usage(name);
    return testing::internal::GetCapturedStderr();
}

} // namespace

// Leading blanks and one sign are accepted, digits count up to the first other character, and text
// with no number at its start gives 0. So "12abc" is 12, "0x10" stops at the x and is 0, and "--5"
// is 0 because the second sign is no digit. Where atoi() is undefined on overflow, a value past
// either end of int becomes that end: "2147483648", one too many, gives INT_MAX.
TEST(ReadNumber, ReadsLikeAtoiAndSaturates)
{
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"9600", 9600},
        {"  42", 42},
        {"\t-5", -5},
        {"+7", 7},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"--5", 0},
        {"3.9", 3},
        {"0x10", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"-99999999999999999999", INT_MIN},
    };
    // The text is shown in quotes so that a failing row with blanks or an empty string can still
    // be recognised.
    for (const auto& c : cases)
        EXPECT_EQ(read_number(c.text), c.value) << '"' << c.text << '"';
}

// With only a port given, the other settings checked here must hold their defaults. Addresses 1 to
// 247 are the range Modbus gives to individual slaves.
TEST(CommandLine, DefaultsWithOnePort)
{
    const parsed p = parse({"/dev/ttyUSB0"});
    ASSERT_TRUE(p.proceed);
    EXPECT_EQ(p.err, "");
    const scan_settings& s = p.settings;
    EXPECT_EQ(ports_of(s), std::vector<std::string>{"/dev/ttyUSB0"});
    EXPECT_EQ(s.line.baud, 115200);
    EXPECT_EQ(s.line.data_bits, 8);
    EXPECT_EQ(s.line.parity, 'N');
    EXPECT_EQ(s.line.stop_bits, 1);
    EXPECT_EQ(s.first_address, 1);
    EXPECT_EQ(s.last_address, 247);
    EXPECT_EQ(s.timeout_ms, 100);
    EXPECT_EQ(s.start_register, 0);
    EXPECT_EQ(s.register_count, 1);
    EXPECT_EQ(s.mode, scan_mode::single);
    // One check for three flags: a failure says that some flag is set, not which.
    EXPECT_FALSE(s.stop_on_first || s.summary_report || s.verbose);
}

// FROM is raised to 1, TO is lowered to 247 and the register count is held to 1..125, the most one
// Modbus read of holding registers may ask for. The timeout and the start register pass through as
// read, even negative or past 65535. Saturated numbers meet the same limits: "99999999999" reads
// as INT_MAX, and as a count becomes 125. A repeated option replaces the earlier value, so "-f 5
// -f 6" leaves 6.
TEST(CommandLine, ValuesAndClamps)
{
    const struct {
        std::vector<std::string> args;
        int first, last, timeout, start_register, count;
    } cases[] = {
        {{"-f", "0", "-t", "300", "p"}, 1, 247, 100, 0, 1},
        {{"-f", "10", "-t", "20", "-o", "200", "-r", "100", "-c", "3", "p"}, 10, 20, 200, 100, 3},
        {{"-f10", "-t20", "p"}, 10, 20, 100, 0, 1},
        {{"-c", "0", "p"}, 1, 247, 100, 0, 1},
        {{"-c", "-4", "p"}, 1, 247, 100, 0, 1},
        {{"-c", "200", "p"}, 1, 247, 100, 0, 125},
        {{"-c", "125", "p"}, 1, 247, 100, 0, 125},
        {{"-o", "-5", "-r", "-1", "p"}, 1, 247, -5, -1, 1},
        {{"-r", "70000", "p"}, 1, 247, 100, 70000, 1},
        {{"-f", "-99999999999", "p"}, 1, 247, 100, 0, 1},
        {{"-c", "99999999999", "p"}, 1, 247, 100, 0, 125},
        {{"-o", "x", "p"}, 1, 247, 0, 0, 1},
        {{"-f", "5", "-f", "6", "p"}, 6, 247, 100, 0, 1},
    };
    for (const auto& c : cases) {
        const parsed p = parse(c.args);
        // Names the row in any failure below, which would otherwise show two bare values. The
        // ASSERT that follows leaves the whole test, so rows after a refused one are not run.
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_TRUE(p.proceed);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.settings.first_address, c.first);
        EXPECT_EQ(p.settings.last_address, c.last);
        EXPECT_EQ(p.settings.timeout_ms, c.timeout);
        EXPECT_EQ(p.settings.start_register, c.start_register);
        EXPECT_EQ(p.settings.register_count, c.count);
    }
}

// The first three characters are taken without checking that they make sense: "5X3" is stored as
// 5, 'X' and 3, and "8o1" keeps its small letter. Anything after the third is dropped, as in
// "7E1x". A value shorter than three changes nothing, so after "7O2" a later "8E" still leaves 7,
// 'O' and 2, and alone it leaves the default 8N1.
TEST(CommandLine, DataFormatTakesThreeCharactersAsTyped)
{
    const struct {
        std::vector<std::string> args;
        int data_bits;
        // Unsigned, so that the row of high bytes expects 0xfe as 254 and not as a negative char.
        // The digits of that row are read the same way: 0xff - '0' is 207 and 0xfd - '0' is 205.
        unsigned char parity;
        int stop_bits;
    } cases[] = {
        {{"-d", "8E1", "p"}, 8, 'E', 1},
        {{"-d", "8E", "p"}, 8, 'N', 1},
        {{"-d", "", "p"}, 8, 'N', 1},
        {{"-d", "7E1x", "p"}, 7, 'E', 1},
        {{"-d", "8o1", "p"}, 8, 'o', 1},
        {{"-d", "5X3", "p"}, 5, 'X', 3},
        {{"-d", "7O2", "-d", "8E", "p"}, 7, 'O', 2},
        {{"-d", "\xff\xfe\xfd", "p"}, 0xff - '0', 0xfe, 0xfd - '0'},
    };
    for (const auto& c : cases) {
        const parsed p = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_TRUE(p.proceed);
        EXPECT_EQ(p.settings.line.data_bits, c.data_bits);
        EXPECT_EQ(p.settings.line.parity, c.parity);
        EXPECT_EQ(p.settings.line.stop_bits, c.stop_bits);
    }
}

// -T, -B and -D set one shared mode, so the last one given replaces the others whatever the order.
// The other flags are independent of it: they can be bundled, as in "-TS" or "-SRv", and giving
// one twice is harmless.
TEST(CommandLine, FlagsAndTheLastSweepOptionWins)
{
    const struct {
        std::vector<std::string> args;
        scan_mode mode;
        bool stop_on_first, summary_report, verbose;
    } cases[] = {
        {{"-T", "p"}, scan_mode::total_scan, false, false, false},
        {{"-B", "p"}, scan_mode::baud_scan, false, false, false},
        {{"-D", "p"}, scan_mode::format_scan, false, false, false},
        {{"-T", "-B", "p"}, scan_mode::baud_scan, false, false, false},
        {{"-T", "-D", "p"}, scan_mode::format_scan, false, false, false},
        {{"-D", "-T", "p"}, scan_mode::total_scan, false, false, false},
        {{"-TS", "p"}, scan_mode::total_scan, true, false, false},
        {{"-SRv", "-S", "p"}, scan_mode::single, true, true, true},
        // Parsing ends at the first path: "-v" after it is a second port.
        {{"p", "-v"}, scan_mode::single, false, false, false},
    };
    for (const auto& c : cases) {
        const parsed p = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_TRUE(p.proceed);
        EXPECT_EQ(p.settings.mode, c.mode);
        EXPECT_EQ(p.settings.stop_on_first, c.stop_on_first);
        EXPECT_EQ(p.settings.summary_report, c.summary_report);
        EXPECT_EQ(p.settings.verbose, c.verbose);
    }
}

// The name can follow an equals sign or stand as the next argument, and the last one given wins.
// An empty name is an error even after a good one, so "--capture=a.pcap --capture=" does not fall
// back to a.pcap.
TEST(CommandLine, CaptureTakesAFileName)
{
    // Taken before the table is built because the row for a missing argument expects the usage
    // text right after its message.
    const std::string usage = usage_for("kortel");
    const struct {
        std::vector<std::string> args;
        const char* path; // null: none, or the parse did not proceed
        std::string err;
    } cases[] = {
        {{"p"}, nullptr, ""},
        {{"--capture=bus.pcap", "p"}, "bus.pcap", ""},
        {{"--capture", "/tmp/a b.pcap", "p"}, "/tmp/a b.pcap", ""},
        {{"--capture=a", "--capture=b", "p"}, "b", ""},
        // An empty name is refused as the other values are, whatever
        // came before it.
        {{"--capture=", "p"}, nullptr, "Error: --capture takes the name of a file, not \"\"\n"},
        {{"--capture=a.pcap", "--capture=", "p"},
         nullptr,
         "Error: --capture takes the name of a file, not \"\"\n"},
        // After the port it is a port, as every option there is.
        {{"p", "--capture"}, nullptr, ""},
        {{"--capture"}, nullptr, "kortel: option '--capture' requires an argument\n" + usage},
    };
    for (const auto& c : cases) {
        const parsed p = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Only the start of the text is compared. An empty expectation therefore matches anything,
        // which lets the row with "--capture" after the port pass whatever note is printed for it.
        EXPECT_EQ(p.err.substr(0, c.err.size()), c.err);
        if (!c.err.empty()) {
            EXPECT_FALSE(p.proceed);
            EXPECT_EQ(p.exit_status, 1);
            // A refused row ends here: its null path means that there are no settings to look at,
            // not that capture is off.
            continue;
        }
        ASSERT_TRUE(p.proceed);
        if (c.path == nullptr) {
            EXPECT_EQ(p.settings.capture_path, nullptr);
            continue;
        }
        ASSERT_NE(p.settings.capture_path, nullptr);
        EXPECT_STREQ(p.settings.capture_path, c.path);
    }
}

// "q<i>". Built by appending to one string: gcc 12 at -O2 takes the
// temporaries of `"q" + std::to_string(i)` for a memcpy that may overlap
// itself (-Wrestrict inside libstdc++) and would fail a -Werror build.
std::string port_name(int i)
{
    std::string name = "q";
    name += std::to_string(i);
    return name;
}

// The names "q0".."q<count - 1>" joined by commas, as one -p value.
std::string port_list(int count)
{
    std::string list;
    for (int i = 0; i < count; ++i) {
        if (i)
            list += ',';
        list += port_name(i);
    }
    return list;
}

// Empty fields are skipped, blanks are kept as part of a name, and a second -p replaces the first
// list. Ports after the options are added behind the -p list. The total stops at 32: a list of 40
// keeps q0 to q31, and a list of 30 followed by five arguments keeps only r0 and r1 of those.
TEST(CommandLine, PortList)
{
    const std::string forty = port_list(40);
    std::vector<std::string> first_32;
    for (int i = 0; i < 32; ++i)
        first_32.push_back(port_name(i));

    const std::string thirty = port_list(30);
    std::vector<std::string> thirty_and_two;
    for (int i = 0; i < 30; ++i)
        thirty_and_two.push_back(port_name(i));
    // The two places left after 30 listed ports go to the first two arguments; r2, r3 and r4 find
    // no room.
    thirty_and_two.insert(thirty_and_two.end(), {"r0", "r1"});

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> ports;
    } cases[] = {
        {{"-p", "a,,b,"}, {"a", "b"}},
        {{"-p", " a"}, {" a"}},
        {{"-p", "a", "-p", "b"}, {"b"}},
        {{"-p", "a,b", "c", "d"}, {"a", "b", "c", "d"}},
        {{"/dev/ttyUSB0", "-v"}, {"/dev/ttyUSB0", "-v"}},
        {{"--", "-x"}, {"-x"}},
        {{"-v", "--", "--", "a"}, {"--", "a"}},
        {{"-b", "-p", "a"}, {"a"}}, // "-p" is -b's value here
        {{"-p", forty}, first_32},
        {{"-p", thirty, "r0", "r1", "r2", "r3", "r4"}, thirty_and_two},
    };
    for (const auto& c : cases) {
        const parsed p = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_TRUE(p.proceed) << p.err;
        EXPECT_EQ(ports_of(p.settings), c.ports);
    }
}

// The ten paths with their commas take 1010 characters, which leaves 13 for what follows.
// "/tmp/ttyUSB10" is exactly 13 long, so "/tmp/ttyUSB100" loses its last 0 and must be left out
// with a note, not scanned under a wrong name. "/tmp/ttyUSB1," also fills the 13, but ends on a
// comma: that port is whole and stays, and the "b" after it is dropped without a note.
TEST(CommandLine, OnlyTheFirst1023CharactersOfThePortListCountAndACutPortIsLeftOut)
{
    // Ten paths of 100 characters and a comma each fill 1010 characters;
    // "/tmp/ttyUSB100" is then cut to "/tmp/ttyUSB10", which may well exist.
    std::string ten;
    std::vector<std::string> ten_ports;
    for (int i = 0; i < 10; ++i) {
        // Each path has its own letter, so a lost or swapped port shows up in the comparison. The
        // length is 1 + 98 + 1 = 100.
        ten_ports.push_back("/" + std::string(98, static_cast<char>('a' + i)) + "0");
        ten += ten_ports.back() + ",";
    }
    const std::string exact(1023, 'a');
    const std::string cut_note = "kortel: leaving out \"/tmp/ttyUSB10\": the -p value is cut at "
                                 "1023 characters, and so is this port\n";
    // Expected when the eleventh path is cut: the ten whole paths, then directly the positional
    // port, which a cut list does not affect.
    std::vector<std::string> ten_and_z = ten_ports;
    ten_and_z.push_back("z");
    // Expected when the eleventh path fits whole, with "z" still last.
    std::vector<std::string> ten_whole = ten_ports;
    ten_whole.push_back("/tmp/ttyUSB1");
    ten_whole.push_back("z");
    const struct {
        std::string list;
        std::vector<std::string> ports; // the positional port "z" last
        std::string err;
    } cases[] = {
        {ten + "/tmp/ttyUSB100", ten_and_z, cut_note},
        {ten + "/tmp/ttyUSB10x,more", ten_and_z, cut_note},
        // The copy ends exactly at a field's end, or right after a comma:
        // nothing was cut short.
        {exact, {exact, "z"}, ""},
        {exact + ",b", {exact, "z"}, ""},
        {ten + "/tmp/ttyUSB1,b", ten_whole, ""},
        {std::string(1022, 'a') + ",bcd", {std::string(1022, 'a'), "z"}, ""},
    };
    for (const auto& c : cases) {
        // The lists differ only near their end, so the trace skips the first 1000 characters.
        // substr() throws when the start is past the end, so a new row needs a list of at least
        // 1000 characters.
        SCOPED_TRACE(c.list.substr(1000));
        const parsed p = parse({"-p", c.list, "z"});
        ASSERT_TRUE(p.proceed) << p.err;
        EXPECT_EQ(ports_of(p.settings), c.ports);
        EXPECT_EQ(p.err, c.err);
    }
}

namespace {

// Filled by report_port(), a plain function that cannot capture a local vector, and read back by
// unscanned_ports().
std::vector<std::string> reported_ports;

// The name is taken by pointer and length, so no terminator is expected at its end: a name
// pointing into a longer list gives just its own characters.
void report_port(standard_output&, const char* port, std::size_t length)
{
    reported_ports.emplace_back(port, length);
}

// Collects the ports in the order they are reported. The list is cleared first, so that nothing
// from an earlier row is left in it, and returned as a copy that the next call does not change.
std::vector<std::string> unscanned_ports(const scan_settings& settings)
{
    reported_ports.clear();
    standard_output out{false};
    for_each_unscanned_port(settings, out, report_port);
    return reported_ports;
}

// Built by appending: a literal before a temporary string is an insert at
// its front, which an optimising GCC 12 warns of wrongly (-Wrestrict).
std::string numbered(const char* stem, int from, int to)
{
    std::string list;
    for (int i = from; i <= to; ++i) {
        if (i != from)
            list += ',';
        list += stem;
        list += std::to_string(i);
    }
    return list;
}

// Appends the parts in turn to one string, for the same reason as numbered() does.
std::string concatenated(std::initializer_list<std::string> parts)
{
    std::string whole;
    for (const std::string& part : parts)
        whole += part;
    return whole;
}

// Both ends are included: ("q", 33, 34) gives q33 and q34, and from 1 to 32 makes exactly the 32
// ports a run takes. numbered() gives the same names as one comma-separated value.
std::vector<std::string> numbered_list(const char* stem, int from, int to)
{
    std::vector<std::string> list;
    for (int i = from; i <= to; ++i)
        list.push_back(stem + std::to_string(i));
    return list;
}

// Lets a table row write an expected list as two lists joined. The left one is taken by value, so
// the caller's vector is left as it was.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Every port named and not taken is reported, whole and in the order given:
// past the 32nd, or cut off the -p value.
TEST(CommandLine, ThePortsARunDoesNotTakeAreFoundAgain)
{
    // At 1101 characters this name cannot fit within the 1023 that count, wherever it stands. The
    // row that uses it expects it back at full length, so the report cannot come from the
    // shortened copy.
    const std::string cut_field = concatenated({"/", std::string(1100, 'c')});
    // With the comma after it this makes exactly 1023 characters, so the fields behind it are lost
    // although no name is cut in the middle.
    const std::string field_1022(1022, 'a');
    const struct {
        // Shown in the trace in place of the arguments, which run past a thousand characters in
        // some rows.
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> unscanned;
    } cases[] = {
        {"32 arguments", numbered_list("q", 1, 32), {}},
        {"34 arguments", numbered_list("q", 1, 34), {"q33", "q34"}},
        {"40 in -p and 2 arguments", {"-p", numbered("p", 1, 40), "q1", "q2"},
         numbered_list("p", 33, 40) + std::vector<std::string>{"q1", "q2"}},
        {"-p with empty fields", {"-p", concatenated({",,", numbered("p", 1, 33), ",,,p34,"}), "q1"},
         {"p33", "p34", "q1"}},
        {"30 in -p and 5 arguments", {"-p", numbered("p", 1, 30), "q1", "q2", "q3", "q4", "q5"},
         {"q3", "q4", "q5"}},
        {"a field cut at the copy's end", {"-p", "a," + cut_field + ",b", "q1"},
         {cut_field, "b"}},
        {"fields past a comma at the copy's end", {"-p", field_1022 + ",bcd,e", "q1"},
         {"bcd", "e"}},
        {"a few ports", {"-p", "a,,b", "c"}, {}},
        {"ports after a double dash",
         std::vector<std::string>{"--"} + numbered_list("q", 1, 33),
         {"q33"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const parsed p = parse(c.args);
        ASSERT_TRUE(p.proceed) << p.err;
        EXPECT_EQ(unscanned_ports(p.settings), c.unscanned);
    }
}

// The 1020 commas are empty fields that yield no port; they only push "a", the escape byte and "["
// to positions 1021 to 1023, so that the cut falls before "2J". The note must print the byte as
// \x1B, because a raw one could start a control sequence on the user's terminal.
TEST(CommandLine, ACutPortIsEscapedWhenShown)
{
    std::string list = std::string(1020, ',') + "a\x1b[";
    const parsed p = parse({"-p", list + "2J", "z"});
    ASSERT_TRUE(p.proceed);
    EXPECT_EQ(ports_of(p.settings), std::vector<std::string>{"z"});
    EXPECT_EQ(p.err, "kortel: leaving out \"a\\x1B[\": the -p value is cut at 1023 characters, "
                     "and so is this port\n");
}

// The range check compares the limited values: "-t abc" reads as 0 and is reported as TO (0),
// while 300 stays 300 for FROM, since only TO has an upper limit. The first option that ends the
// parse decides: "-h -x" is help with status 0, "-x -h" an error with status 1. The short -h
// writes its text to standard error, where the test for --help expects standard output.
TEST(CommandLine, ErrorsAndHelp)
{
    const std::string usage = usage_for("kortel");
    const struct {
        std::vector<std::string> args;
        int exit_status;
        std::string err;
    } cases[] = {
        {{}, 1, "Error: PORT is required\n\n" + usage},
        {{"-f", "10", "-t", "5"}, 1, "Error: PORT is required\n\n" + usage},
        {{"-p", ",,,"}, 1, "Error: PORT is required\n\n" + usage},
        {{"-f", "300", "p"}, 1, "Error: FROM (300) > TO (247)\n"},
        {{"-t", "0", "p"}, 1, "Error: FROM (1) > TO (0)\n"},
        {{"-t", "abc", "p"}, 1, "Error: FROM (1) > TO (0)\n"},
        {{"-f", "10", "-t", "5", "p"}, 1, "Error: FROM (10) > TO (5)\n"},
        {{"-h"}, 0, usage},
        {{"-h", "-x", "p"}, 0, usage},
        {{"-x", "-h", "p"}, 1, "kortel: invalid option -- 'x'\n" + usage},
        {{"-b"}, 1, "kortel: option requires an argument -- 'b'\n" + usage},
    };
    for (const auto& c : cases) {
        const parsed p = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Each row expects some text, so this condition is false throughout and no row may go on
        // to a scan. A row added with status 0 and no text would expect the parse to proceed.
        EXPECT_EQ(p.proceed, c.exit_status == 0 && c.err.empty());
        if (!p.proceed) {
            EXPECT_EQ(p.exit_status, c.exit_status);
        }
        EXPECT_EQ(p.err, c.err);
    }
}

// Names match in either case, and their order is kept because it is part of the result. A name
// given twice counts once, so "Rtu,RTU" leaves a single entry, and a repeated option replaces the
// whole list. Empty entries are refused wherever they stand, also after a trailing comma, and a
// long option may be shortened as getopt_long() allows: "--fram" works.
TEST(CommandLine, FramingTakesRtuAndAsciiInTheOrderGiven)
{
    using f = line_framing;
    const std::string usage = usage_for("kortel");
    // Ends with the opening quote; each row adds the refused entry and the closing one. Only that
    // entry is quoted, so "rtu,tcp" is refused as "tcp".
    const std::string refusal = "Error: --framing takes framings among rtu and ascii, not \"";
    const struct {
        std::vector<std::string> args;
        std::vector<line_framing> framings; // when accepted
        std::string err;
    } cases[] = {
        {{"p"}, {f::rtu}, ""},
        {{"--framing=ascii", "p"}, {f::ascii}, ""},
        {{"--framing", "ASCII", "p"}, {f::ascii}, ""},
        {{"--framing=rtu,ascii", "p"}, {f::rtu, f::ascii}, ""},
        {{"--framing=ascii,rtu", "p"}, {f::ascii, f::rtu}, ""},
        {{"--framing=Rtu,RTU", "p"}, {f::rtu}, ""},
        {{"--fram=ascii", "p"}, {f::ascii}, ""},
        {{"--framing=rtu", "--framing=ascii", "p"}, {f::ascii}, ""},
        {{"--framing=", "p"}, {}, refusal + "\"\n"},
        {{"--framing=rtu,,ascii", "p"}, {}, refusal + "\"\n"},
        {{"--framing=ascii,", "p"}, {}, refusal + "\"\n"},
        {{"--framing=modbus", "p"}, {}, refusal + "modbus\"\n"},
        {{"--framing=rtu,tcp", "p"}, {}, refusal + "tcp\"\n"},
        {{"--framing=rtu ascii", "p"}, {}, refusal + "rtu ascii\"\n"},
        // The entry refused is made visible.
        {{"--framing=rtu,\x1b[2J", "p"}, {}, refusal + "\\x1B[2J\"\n"},
        // Refused whatever came before it, and before any port is looked at.
        {{"--framing=ascii", "--framing=x"}, {}, refusal + "x\"\n"},
        {{"--framing"}, {}, "kortel: option '--framing' requires an argument\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const parsed p = parse(c.args);
        EXPECT_EQ(p.err, c.err);
        if (!c.err.empty()) {
            EXPECT_FALSE(p.proceed);
            EXPECT_EQ(p.exit_status, 1);
            continue;
        }
        ASSERT_TRUE(p.proceed);
        // Only the first `framing_count` entries are compared, so whatever lies after them does
        // not matter.
        EXPECT_EQ(std::vector<line_framing>(p.settings.framings,
                                            p.settings.framings + p.settings.framing_count),
                  c.framings);
        // Among the accepted rows, the one with a single argument is the one without --framing. It
        // gets rtu as the default and must not be marked as named. A new row with other options
        // but no --framing would break this shortcut.
        EXPECT_EQ(p.settings.framing_named, c.args.size() > 1);
    }
}

// A note changes nothing in the result: the argument still becomes a port. It is given for each
// later argument that begins with a dash, so "p -b 9600 -t 3" brings two notes and five ports,
// with 9600 and 3 taken silently.
TEST(CommandLine, OptionsAfterThePortsArePortsWithANote)
{
    // Begins with the closing quote of the argument, which each row puts in front, escaped where
    // it holds a control character.
    const std::string note = "\" comes after the port and is taken as a port; put options "
                             "before the ports\n";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> ports;
        std::string err;
    } cases[] = {
        {{"p", "-b"}, {"p", "-b"}, "kortel: note: \"-b" + note},
        {{"p", "-b", "9600", "-t", "3"},
         {"p", "-b", "9600", "-t", "3"},
         "kortel: note: \"-b" + note + "kortel: note: \"-t" + note},
        {{"p", "-\x1b[2J"}, {"p", "-\x1b[2J"}, "kortel: note: \"-\\x1B[2J" + note},
        // After "--" a port that begins with a dash is meant.
        {{"--", "p", "-b"}, {"p", "-b"}, ""},
        {{"-v", "--", "-p"}, {"-p"}, ""},
        // A "--" that is the value of an option ends nothing.
        {{"-b", "--", "p", "-v"}, {"p", "-v"}, "kortel: note: \"-v" + note},
        {{"p", "q"}, {"p", "q"}, ""},
        // A lone "-" ends the options as a port does; as the first port it
        // comes after none.
        {{"-"}, {"-"}, ""},
        {{"-", "-v"}, {"-", "-v"}, "kortel: note: \"-v" + note},
        {{"-p", "a", "-"}, {"a", "-"}, ""},
        {{"-v", "-", "-"}, {"-", "-"}, "kortel: note: \"-" + note},
    };
    for (const auto& c : cases) {
        const parsed p = parse(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_TRUE(p.proceed);
        EXPECT_EQ(ports_of(p.settings), c.ports);
        EXPECT_EQ(p.err, c.err);
    }
}

// Both options end the parse at once with status 0, so the invalid "-x" behind them is never
// complained about. Only the start of the --help output is compared with the usage text, since
// more may follow it, such as the long options that the bounds test looks up there.
TEST(CommandLine, HelpAndVersionOnStandardOutput)
{
    for (const char* option : {"--help", "--version"}) {
        testing::internal::CaptureStdout();
        const parsed p = parse({option, "-x"});
        const std::string out = testing::internal::GetCapturedStdout();
        SCOPED_TRACE(option);
        EXPECT_FALSE(p.proceed);
        EXPECT_EQ(p.exit_status, 0);
        EXPECT_EQ(p.err, "");
        if (std::string(option) == "--version")
            EXPECT_EQ(out, std::string("kortel ") + KORTEL_VERSION + "\n");
        else
            EXPECT_EQ(out.substr(0, usage_for("kortel").size()), usage_for("kortel"));
    }
}

// execve() can start the program with no argument at all, not even its name:
// the usage text must then name it rather than print a null pointer.
// A bounded option's refusal and the help state the bounds its check holds
// the value to: change a bound and both texts follow it.
// Pieces joined in turn: g++ 12's optimiser takes "text" + a temporary
// string for an overlapping copy (-Wrestrict), a false alarm.
static std::string joined(std::initializer_list<std::string> pieces)
{
    std::string whole;
    for (const std::string& piece : pieces)
        whole += piece;
    return whole;
}

// Rows use the limit constants themselves, so a changed limit moves the tested values and the
// expected texts together. For each option both limits must be accepted and the value just outside
// refused, and the option's line in the help must show the same range.
TEST(CommandLine, TheBoundsTheTextsStateAreTheBoundsChecked)
{
    const struct {
        std::string option;
        std::vector<std::string> needed; // the other options it goes with
        int least;
        int most;
        std::string what;
        std::string in_help; // the bounds as the help shows them
    } cases[] = {
        {"--retries", {}, 0, max_retries, "a number", joined({"(0..", std::to_string(max_retries), ")"})},
        {"--listen-time",
         {"--passive"},
         least_listen_ms,
         most_listen_ms,
         "a number of milliseconds",
         joined({"(", std::to_string(least_listen_ms), "..", std::to_string(most_listen_ms), ", ",
                 std::to_string(default_listen_ms), ")"})},
    };
    // The help is fetched once for all rows. The result of this parse is not needed, only what it
    // prints.
    testing::internal::CaptureStdout();
    parse({"--help"});
    const std::string help = testing::internal::GetCapturedStdout();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // Parses the option with this value, after the options it depends on and before a port, so
        // that nothing but the value can be the cause of a refusal.
        const auto given = [&](int value) {
            std::vector<std::string> args = c.needed;
            args.push_back(c.option + "=" + std::to_string(value));
            args.push_back("p");
            return parse(args);
        };
        const auto refusal = [&](int value) {
            return "Error: " + c.option + " takes " + c.what + " from " + std::to_string(c.least)
                   + " to " + std::to_string(c.most) + ", not \"" + std::to_string(value) + "\"\n";
        };
        EXPECT_TRUE(given(c.least).proceed);
        EXPECT_TRUE(given(c.most).proceed);
        EXPECT_EQ(given(c.most + 1).err, refusal(c.most + 1));
        // With a lower limit of 0 the next value down would be negative, so that side is tried
        // only for options whose limit is above 0.
        if (c.least > 0) {
            EXPECT_EQ(given(c.least - 1).err, refusal(c.least - 1));
        }
        // The two blanks and the equals sign pick the line that describes the option, not a
        // mention of its name elsewhere. The search for the range is then confined to that line,
        // so the same numbers in another option's text do not count.
        const std::size_t line = help.find("  " + c.option + "=");
        ASSERT_NE(line, std::string::npos);
        const std::string help_line = help.substr(line, help.find('\n', line) - line);
        EXPECT_NE(help_line.find(c.in_help), std::string::npos) << help_line;
    }
}

// Calls parse_command_line() directly with a count of 0 and a null first entry. The usage text
// must then fall back to the name "kortel".
TEST(CommandLine, EmptyArgumentVector)
{
    char* argv[] = {nullptr};
    scan_settings settings{};
    // Starts at a value that is not expected, so the 1 checked below must have been written by the
    // call.
    int exit_status = -1;
    testing::internal::CaptureStderr();
    const bool proceed = parse_command_line(0, argv, settings, exit_status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(proceed);
    EXPECT_EQ(exit_status, 1);
    EXPECT_EQ(err, "Error: PORT is required\n\n" + usage_for("kortel"));
}

// Pins the whole usage text, so a change of wording has to be made here too. The name stands in
// both usage lines and in the three examples.
TEST(Usage, TextWithTheProgramNameInItsFivePlaces)
{
    const std::string expected =
        "Usage: ./bin/kortel [options] PORT\n"
        "       ./bin/kortel -p PORT [options]\n"
        "\n"
        "Modbus RTU bus scanner. Sends FC03 to each address and reports responses.\n"
        "\n"
        "Options:\n"
        "  -p PORT    Serial port (or pass PORT as last argument)\n"
        "             Linux: /dev/ttyUSB0, /dev/ttyS1\n"
        "  -b BAUD    Baud rate (default: 115200)\n"
        "  -d PARAMS  Data format: 8N1, 8E1, 8O1, 7E1, etc. (default: 8N1)\n"
        "  -f FROM    Start address (default: 1)\n"
        "  -t TO      End address (default: 247)\n"
        "  -o MS      Timeout per address in ms (default: 100)\n"
        "  -r REG     Start register, 0-based (default: 0)\n"
        "  -c COUNT   Number of registers to read (default: 1)\n"
        "  -T         Total scan: try all baud rates x data formats\n"
        "               Bauds: 9600, 19200, 38400, 115200\n"
        "               Formats: 8N1, 8E1\n"
        "  -B         Scan baud rates only (9600..115200), keep format from -d\n"
        "  -D         Scan data formats only (8N1, 8E1), keep baud from -b\n"
        "  -S         Stop after first device found\n"
        "  -R         Print summary report at the end\n"
        "  -v         Verbose output\n"
        "  -h         Show this help\n"
        "\n"
        "Examples:\n"
        "  ./bin/kortel /dev/ttyUSB0\n"
        "  ./bin/kortel -T -S /dev/ttyUSB0\n"
        "  ./bin/kortel -b 9600 -d 8E1 -f 1 -t 30 -o 200 /dev/ttyS1\n"
        "\n";
    EXPECT_EQ(usage_for("./bin/kortel"), expected);
    // A program name with a percent sign is shown, never read as a format.
    EXPECT_EQ(usage_for("k%sn").substr(0, 23), "Usage: k%sn [options] P");
}
