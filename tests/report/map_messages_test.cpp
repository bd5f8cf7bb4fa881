// What a map shows: the ranges line, the values with -v, the line of a map
// cut short, the progress on standard error and the JSON object, byte for
// byte.

#include "report/map_messages.h"

#include "support/stderr_capture.h"
#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const line_setting line_115200{115200, 8, 'N', 1, nullptr};
const line_setting line_9600_8e1{9600, 8, 'E', 1, nullptr};
const line_setting over_tcp{0, 0, 0, 0, "tcp"};

// A table's map with `ranges`, each address's value its own number (a
// bit: whether it is odd).
struct map_fixture {
    std::vector<address_range> ranges;
    std::vector<std::uint16_t> values = std::vector<std::uint16_t>(65536);
    table_map map{};

    map_fixture(modbus_table table, std::vector<address_range> found) : ranges(std::move(found))
    {
        for (int a = 0; a < 65536; ++a)
            values[static_cast<std::size_t>(a)] =
                static_cast<std::uint16_t>(holds_bits(table) ? a % 2 : a);
        map.table = table;
        map.first = 0;
        map.last = 65535;
        map.ranges = ranges.data();
        map.range_count = static_cast<int>(ranges.size());
        map.values = values.data();
        map.cut = map_cut::none;
        map.requests = 845;
        map.covered = 65536;
        map.elapsed_us = 41234567;
    }
};

std::string printed(int address, const line_setting& line, const table_map& map, bool values)
{
    standard_output out{false};
    stdout_capture capture;
    print_map(out, address, line, nullptr, map, values);
    return capture.text();
}

TEST(MapMessages, TheRangesLineAsTheManualWritesIt)
{
    map_fixture holding(modbus_table::holding, {{0, 99}, {1000, 1000}, {40001, 40010}});
    EXPECT_EQ(printed(5, line_115200, holding.map, false),
              "Map of slave   5 at 115200-8N1, holding: 0-99, 1000, 40001-40010\n");
    map_fixture none(modbus_table::input, {});
    EXPECT_EQ(printed(247, line_9600_8e1, none.map, false),
              "Map of slave 247 at 9600-8E1, input: none\n");
    map_fixture ends(modbus_table::discrete, {{0, 0}, {65535, 65535}});
    EXPECT_EQ(printed(17, over_tcp, ends.map, false), "Map of slave  17 at tcp, discrete: 0, 65535\n");
}

TEST(MapMessages, ValuesFollowOneLinePerRange)
{
    map_fixture holding(modbus_table::holding, {{0, 2}, {65534, 65535}});
    holding.values[1] = 65535;
    EXPECT_EQ(printed(5, line_115200, holding.map, true),
              "Map of slave   5 at 115200-8N1, holding: 0-2, 65534-65535\n"
              "  holding 0-2: [0]=0 [1]=65535 [2]=2\n"
              "  holding 65534-65535: [65534]=65534 [65535]=65535\n");
    map_fixture coils(modbus_table::coils, {{10, 17}, {20, 20}});
    EXPECT_EQ(printed(5, line_115200, coils.map, true),
              "Map of slave   5 at 115200-8N1, coils: 10-17, 20\n"
              "  coils 10-17: 01010101\n"
              "  coils 20-20: 0\n");
    map_fixture empty(modbus_table::coils, {});
    EXPECT_EQ(printed(5, line_115200, empty.map, true),
              "Map of slave   5 at 115200-8N1, coils: none\n");
}

TEST(MapMessages, AMapCutShortEndsWithALineThatSaysWhy)
{
    const struct {
        map_cut cut;
        const char* reason;
    } cases[] = {
        {map_cut::slave_silent, "the slave stopped answering"},
        {map_cut::interrupted, "interrupted"},
        {map_cut::port_failed, "the port failed"},
    };
    for (const auto& c : cases) {
        map_fixture holding(modbus_table::holding, {{0, 374}});
        holding.map.cut = c.cut;
        holding.map.cut_at = 375;
        EXPECT_EQ(printed(3, line_115200, holding.map, true),
                  "Map of slave   3 at 115200-8N1, holding: 0-374\n"
                  "  holding 0-374:"
                      + [] {
                            std::string items;
                            for (int a = 0; a <= 374; ++a)
                                items += " [" + std::to_string(a) + "]=" + std::to_string(a);
                            return items;
                        }()
                      + "\nMap of slave   3 at 115200-8N1, holding cut short at 375: " + c.reason
                      + "\n");
    }
}

TEST(MapMessages, ProgressAndTheTimeTakenOnStandardError)
{
    map_fixture holding(modbus_table::holding, {{0, 99}});
    holding.map.requests = 12;
    holding.map.covered = 4000;
    stderr_capture capture;
    print_map_progress(5, holding.map);
    holding.map.requests = 845;
    holding.map.covered = 65536;
    print_map_done(5, holding.map, false);
    print_map_done(5, holding.map, true);
    holding.map.absent = true;
    holding.map.requests = 1;
    holding.map.covered = 0;
    holding.map.elapsed_us = 2500;
    print_map_done(5, holding.map, true);
    EXPECT_EQ(capture.text(),
              "\rMapping slave   5, holding 0-65535: 12 request(s), 4000 covered"
              "\rMapping slave   5, holding 0-65535: 845 request(s), 65536 covered in 41.234 s\n"
              "Mapping slave   5, holding 0-65535: 845 request(s), 65536 covered in 41.234 s\n"
              "Mapping slave   5, holding 0-65535: 1 request(s), 0 covered in 0.002 s; no such "
              "table (exception 1)\n");
}

TEST(MapMessages, TheJsonObjectOfATable)
{
    map_fixture coils(modbus_table::coils, {{1, 3}, {9, 9}});
    coils.map.first = 1;
    coils.map.last = 100;
    coils.map.requests = 9;
    coils.map.elapsed_us = 1500;
    standard_output out{false};
    stdout_capture capture;
    json_map(out, "/dev/ttyUSB0", 5, line_9600_8e1, coils.map);
    coils.map.cut = map_cut::slave_silent;
    coils.map.cut_at = 10;
    coils.map.range_count = 0;
    coils.map.table = modbus_table::holding;
    json_map(out, "tcp://[::1]:502", 6, over_tcp, coils.map);
    EXPECT_EQ(capture.text(),
              "{\"event\":\"map\",\"port\":\"/dev/ttyUSB0\",\"address\":5,\"baud\":9600,"
              "\"format\":\"8E1\",\"table\":\"coils\",\"function\":1,\"from\":1,\"to\":100,"
              "\"table_absent\":false,\"ranges\":[{\"from\":1,\"to\":3,\"values\":[1,0,1]},"
              "{\"from\":9,\"to\":9,\"values\":[1]}],\"requests\":9,\"elapsed_seconds\":0.001,"
              "\"complete\":true}\n"
              "{\"event\":\"map\",\"port\":\"tcp://[::1]:502\",\"address\":6,\"baud\":null,"
              "\"format\":\"tcp\",\"table\":\"holding\",\"function\":3,\"from\":1,\"to\":100,"
              "\"table_absent\":false,\"ranges\":[],\"requests\":9,\"elapsed_seconds\":0.001,"
              "\"complete\":false,\"cut_at\":10,\"cut_reason\":\"slave_silent\"}\n");
}

} // namespace
