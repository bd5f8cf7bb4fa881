// What a map shows: the ranges line, the values with -v, where a map was
// cut short, the progress on standard error, the warning before a long span,
// the note on late replies and the JSON object, byte for byte.

#include "report/json_events.h"
#include "report/map_messages.h"

#include "support/stderr_capture.h"
#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A line setting is baud, data bits, parity, stop bits and, last, a gateway's name. The last stays
// null for a serial line, which then prints as 115200-8N1.
const line_setting line_115200{115200, 8, 'N', 1, nullptr};
const line_setting line_9600_8e1{9600, 8, 'E', 1, nullptr};
// With a gateway's name set, the name takes the place of baud and format: the text says "at tcp"
// and the JSON says "baud":null. The zeros appear in neither.
const line_setting over_tcp{0, 0, 0, 0, "tcp"};

// A table's map with `ranges`, each address's value its own number (a
// bit: whether it is odd).
struct map_fixture {
    // map.ranges points into this vector, so it must not grow or be reassigned once the fixture is
    // built. A test that wants fewer ranges lowers map.range_count instead.
    std::vector<address_range> ranges;
    // One entry per address of the whole table, indexed by the address itself and not by its place
    // within a range: the value of 40001 is values[40001].
    std::vector<std::uint16_t> values = std::vector<std::uint16_t>(65536);
    address_range whole_table{0, 65535};
    table_map map{};

    // The map holds pointers to this object's own members. A copied fixture would have a map that
    // still points into the one it was copied from, so the tests use each fixture where it was
    // built.
    map_fixture(modbus_table table, std::vector<address_range> found) : ranges(std::move(found))
    {
        // The counter is an int because a 16-bit one would wrap from 65535 to 0 and the loop would
        // not end.
        for (int a = 0; a < 65536; ++a)
            values[static_cast<std::size_t>(a)] =
                static_cast<std::uint16_t>(holds_bits(table) ? a % 2 : a);
        map.table = table;
        map.first = 0;
        map.last = 65535;
        map.spans = &whole_table;
        map.span_count = 1;
        map.ranges = ranges.data();
        map.range_count = static_cast<int>(ranges.size());
        map.values = values.data();
        map.cut = map_cut::none;
        // The map carries two pairs of totals. The lines on standard error print requests and
        // elapsed_us, the JSON object prints table_requests and table_elapsed_us. They start equal
        // here, and the JSON test sets them apart.
        map.requests = 845;
        map.covered = 65536;
        map.elapsed_us = 41234567;
        map.table_requests = 845;
        map.table_elapsed_us = 41234567;
    }
};

// The capture must exist before print_map runs, and its text is read while it is still in scope.
std::string printed(int address, const line_setting& line, const table_map& map, bool values)
{
    standard_output out{false};
    stdout_capture capture;
    print_map(out, address, line, nullptr, map, values);
    return capture.text();
}

TEST(MapMessages, TheRangesLineAsTheManualWritesIt)
{
    // A range of one address prints as a single number, so {1000, 1000} gives "1000" and not
    // "1000-1000". The slave's address is padded to three columns.
    map_fixture holding(modbus_table::holding, {{0, 99}, {1000, 1000}, {40001, 40010}});
    EXPECT_EQ(printed(5, line_115200, holding.map, false),
              "Map of slave   5 at 115200-8N1, holding: 0-99, 1000, 40001-40010\n");
    map_fixture none(modbus_table::input, {});
    EXPECT_EQ(printed(247, line_9600_8e1, none.map, false),
              "Map of slave 247 at 9600-8E1, input: none\n");
    // Both ends of the address space as lone addresses: 0 must not pass for an empty range, nor
    // 65535 for an end marker.
    map_fixture ends(modbus_table::discrete, {{0, 0}, {65535, 65535}});
    EXPECT_EQ(printed(17, over_tcp, ends.map, false), "Map of slave  17 at tcp, discrete: 0, 65535\n");
}

TEST(MapMessages, ValuesFollowOneLinePerRange)
{
    // The second range ends at the last address there is, where a 16-bit address counter in the
    // printing loop would wrap.
    map_fixture holding(modbus_table::holding, {{0, 2}, {65534, 65535}});
    // The largest register value, at an address where the fixture would have put 1, shows that
    // values are printed unsigned and taken from the array.
    holding.values[1] = 65535;
    EXPECT_EQ(printed(5, line_115200, holding.map, true),
              "Map of slave   5 at 115200-8N1, holding: 0-2, 65534-65535\n"
              "  holding 0-2: [0]=0 [1]=65535 [2]=2\n"
              "  holding 65534-65535: [65534]=65534 [65535]=65535\n");
    // Bits print as one run of digits without addresses. Address 10 is even and gives 0, 11 gives
    // 1, and so on to 17. The values line writes a lone address as 20-20, unlike the ranges line
    // above it.
    map_fixture coils(modbus_table::coils, {{10, 17}, {20, 20}});
    EXPECT_EQ(printed(5, line_115200, coils.map, true),
              "Map of slave   5 at 115200-8N1, coils: 10-17, 20\n"
              "  coils 10-17: 01010101\n"
              "  coils 20-20: 0\n");
    // Without ranges there is no values line, even when values are asked for.
    map_fixture empty(modbus_table::coils, {});
    EXPECT_EQ(printed(5, line_115200, empty.map, true),
              "Map of slave   5 at 115200-8N1, coils: none\n");
}

TEST(MapMessages, AMapCutShortSaysWhereAndWhyOnItsOwnLine)
{
    // Each reason for a cut has its own words; map_cut::none, which the fixture sets, adds no
    // remark.
    const struct {
        map_cut cut;
        const char* reason;
    } cases[] = {
        {map_cut::slave_silent, "the slave stopped answering"},
        {map_cut::interrupted, "interrupted"},
        {map_cut::port_failed, "the port failed"},
        {map_cut::too_late, "the slave answers too late"},
    };
    for (const auto& c : cases) {
        map_fixture holding(modbus_table::holding, {{0, 9}});
        holding.map.cut = c.cut;
        // The cut lies beyond the range found, so what was mapped before it must still be listed,
        // values included.
        holding.map.cut_at = 41;
        EXPECT_EQ(printed(7, line_115200, holding.map, true),
                  std::string("Map of slave   7 at 115200-8N1, holding: 0-9 (cut short at 41: ")
                      + c.reason
                      + ")\n"
                        "  holding 0-9: [0]=0 [1]=1 [2]=2 [3]=3 [4]=4 [5]=5 [6]=6 [7]=7 [8]=8 "
                        "[9]=9\n");
    }
    map_fixture nothing(modbus_table::coils, {});
    nothing.map.cut = map_cut::slave_silent;
    // Address 0 is a real place to be cut at: the remark appears because of map.cut, not because
    // cut_at is other than zero.
    nothing.map.cut_at = 0;
    EXPECT_EQ(printed(7, line_115200, nothing.map, false),
              "Map of slave   7 at 115200-8N1, coils: none (cut short at 0: the slave stopped "
              "answering)\n");
}

TEST(MapMessages, ProgressAndTheTimeTakenOnStandardError)
{
    map_fixture holding(modbus_table::holding, {{0, 99}});
    holding.map.requests = 12;
    holding.map.covered = 4000;
    holding.map.worst_left_us = 6740 * 1000000LL + 1; // rounded up to 1:52:21
    stderr_capture capture;
    // The result is the number of characters now on the terminal line. The next call takes it, so
    // that a shorter text can blank out the rest of a longer one.
    const int shown = print_map_progress(5, nullptr, holding.map, false, 0);
    holding.map.worst_left_us = 59 * 1000000LL;
    // Under an hour the time loses its hour, "1:52:21" becoming "00:59". The line is two
    // characters shorter, hence the two blanks expected after it.
    const int shorter = print_map_progress(5, nullptr, holding.map, false, shown);
    holding.map.requests = 845;
    holding.map.covered = 65536;
    // The line in progress is first wiped with as many blanks as it had characters, then the
    // closing line is written from the first column.
    print_map_done(5, nullptr, holding.map, false, shorter);
    // With the fourth argument true each report is a whole line ending in a newline. Nothing is
    // left to overwrite, so the result is 0.
    EXPECT_EQ(print_map_progress(5, "/dev/ttyUSB1", holding.map, true, 0), 0);
    print_map_done(5, nullptr, holding.map, true, 0);
    holding.map.absent = true;
    holding.map.requests = 1;
    holding.map.covered = 0;
    // Times are cut to the millisecond, not rounded: 2500 us prints as 0.002 s, and 41234567 us as
    // 41.234 s.
    holding.map.elapsed_us = 2500;
    print_map_done(5, "/dev/ttyUSB1", holding.map, true, 0);
    const std::string first =
        "Mapping slave   5, holding 0-65535: 12 request(s), 4000 covered, 1:52:21 left at worst";
    const std::string second =
        "Mapping slave   5, holding 0-65535: 12 request(s), 4000 covered, 00:59 left at worst";
    // The lengths returned count the text alone, without the carriage return or the padding
    // blanks.
    EXPECT_EQ(shown, static_cast<int>(first.size()));
    EXPECT_EQ(shorter, static_cast<int>(second.size()));
    EXPECT_EQ(capture.text(),
              "\r" + first + "\r" + second + "  " + "\r" + std::string(second.size(), ' ')
                  + "\rMapping slave   5, holding 0-65535: 845 request(s), 65536 covered in 41.234 "
                    "s\n"
                    "Mapping slave   5 on /dev/ttyUSB1, holding 0-65535: 845 request(s), 65536 "
                    "covered, 00:59 left at worst\n"
                    "Mapping slave   5, holding 0-65535: 845 request(s), 65536 covered in 41.234 "
                    "s\n"
                    "Mapping slave   5 on /dev/ttyUSB1, holding 0-65535: 1 request(s), 0 covered "
                    "in 0.002 s; no such table (exception 1)\n");
}

TEST(MapMessages, TheWarningBeforeALongSpanAndTheNoteOnLateReplies)
{
    map_fixture holding(modbus_table::holding, {});
    holding.map.first = 1000;
    holding.map.last = 65535;
    // Exactly 3600 s is written with its hour, 1:00:00.
    holding.map.worst_left_us = 3600 * 1000000LL;
    stderr_capture capture;
    say_map_may_take_long(5, nullptr, holding.map, 19200, 100);
    // The 302 ms appears twice in the note: as the wait used from then on and as the -o value to
    // give next time.
    say_map_met_late_replies(17, "/dev/ttyUSB0", 50, 302);
    EXPECT_EQ(capture.text(),
              "kortel: mapping holding 1000-65535 of slave   5 may take up to 1:00:00 (every "
              "address asked on its own at 19200 baud, waiting 100 ms for each reply); "
              "--map-range=FROM-TO,... maps only the spans given\n"
              "kortel: slave  17 on /dev/ttyUSB0 answered later than -o 50 ms allows: its map "
              "waited 302 ms for each reply from then on and asked again what it could not be "
              "sure of; a longer -o (-o 302) spares those requests\n");
}

TEST(MapMessages, TheJsonObjectOfATable)
{
    map_fixture coils(modbus_table::coils, {{1, 3}, {9, 9}});
    // "from" and "to" in the JSON are the start of the first span and the end of the last, 1 and
    // 100 here, though the gap from 11 to 49 belongs to neither span.
    const address_range spans[] = {{1, 10}, {50, 100}};
    coils.map.spans = spans;
    coils.map.span_count = 2;
    // first and last describe the span at hand. They differ from the whole here so that an object
    // built from them would say "from":50 and fail.
    coils.map.first = 50;
    coils.map.last = 100;
    coils.map.requests = 2;
    coils.map.elapsed_us = 500;
    // The object must show 9 requests and 0.001 s (1500 us, cut), not the 2 requests and 500 us
    // set just above.
    coils.map.table_requests = 9;
    coils.map.table_elapsed_us = 1500;
    coils.map.late_replies = true;
    standard_output out{false};
    stdout_capture capture;
    json_map(out, "/dev/ttyUSB0", 5, line_9600_8e1, coils.map);
    coils.map.cut = map_cut::slave_silent;
    coils.map.cut_at = 10;
    // The vector keeps its ranges; a count of zero is enough to give an empty "ranges" array.
    coils.map.range_count = 0;
    coils.map.table = modbus_table::holding;
    coils.map.late_replies = false;
    coils.map.span_count = 1;
    json_map(out, "tcp://[::1]:502", 6, over_tcp, coils.map);
    coils.map.cut = map_cut::too_late;
    json_map(out, "/dev/ttyUSB0", 6, line_9600_8e1, coils.map);
    // "cut_at" and "cut_reason" appear in the two objects that were cut short, next to
    // "complete":false, and are left out of the complete one.
    EXPECT_EQ(capture.text(),
              "{\"event\":\"map\",\"port\":\"/dev/ttyUSB0\",\"address\":5,\"baud\":9600,"
              "\"format\":\"8E1\",\"table\":\"coils\",\"function\":1,\"from\":1,\"to\":100,"
              "\"spans\":[{\"from\":1,\"to\":10},{\"from\":50,\"to\":100}],"
              "\"table_absent\":false,\"ranges\":[{\"from\":1,\"to\":3,\"values\":[1,0,1]},"
              "{\"from\":9,\"to\":9,\"values\":[1]}],\"requests\":9,\"elapsed_seconds\":0.001,"
              "\"late_replies\":true,\"complete\":true}\n"
              "{\"event\":\"map\",\"port\":\"tcp://[::1]:502\",\"address\":6,\"baud\":null,"
              "\"format\":\"tcp\",\"table\":\"holding\",\"function\":3,\"from\":1,\"to\":10,"
              "\"spans\":[{\"from\":1,\"to\":10}],"
              "\"table_absent\":false,\"ranges\":[],\"requests\":9,\"elapsed_seconds\":0.001,"
              "\"late_replies\":false,\"complete\":false,\"cut_at\":10,\"cut_reason\":"
              "\"slave_silent\"}\n"
              "{\"event\":\"map\",\"port\":\"/dev/ttyUSB0\",\"address\":6,\"baud\":9600,"
              "\"format\":\"8E1\",\"table\":\"holding\",\"function\":3,\"from\":1,\"to\":10,"
              "\"spans\":[{\"from\":1,\"to\":10}],"
              "\"table_absent\":false,\"ranges\":[],\"requests\":9,\"elapsed_seconds\":0.001,"
              "\"late_replies\":false,\"complete\":false,\"cut_at\":10,\"cut_reason\":"
              "\"too_late\"}\n");
}

} // namespace
