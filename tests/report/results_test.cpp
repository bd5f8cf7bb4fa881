/*
 * Checks the table of slaves found that closes a scan: how its rows print, what it does when full,
 * where a slave's identity goes and when the table is worth printing. Each test fills a
 * results_table through add_found_slave, as the replies of a scan would, and compares the text
 * captured from standard error. The table holds 247 rows in the order found; later slaves are
 * counted in left_out and get no row. An identity belongs to the slave added last, so
 * set_last_identity must directly follow the add it is meant for.
 */
#include "report/results.h"

#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Starts with two newlines, which set the table apart from whatever the scan printed before it.
const std::string heading = "\n\n=== Scan results ===\n";

class results_test : public ::testing::Test {
protected:
    // As large as a run holds: on the heap here, on the stack in a run.
    std::unique_ptr<results_table> results = std::make_unique<results_table>();

    // Gives every test an empty table. The tests that loop over cases clear it again themselves,
    // since rows would otherwise pile up from one case to the next.
    void SetUp() override { clear_scan_results(*results); }

    // Adds a slave that answered with `values`, the first one read from start_register. There is
    // no bounds check, so `values` must fit the array in exchange_result.
    void add(const char* port, int address, line_setting line, int start_register,
                    const std::vector<std::uint16_t>& values)
    {
        exchange_result result{};
        result.outcome = exchange_outcome::answered;
        result.value_count = static_cast<int>(values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            result.values[i] = values[i];
        add_found_slave(*results, port, address, line, start_register, result);
    }

    // Adds a slave that refused the request. Such a reply still proves that a slave is there, so
    // it gets a row like any other, with the code in place of values.
    void add_exception(const char* port, int address, line_setting line, int code)
    {
        exchange_result result{};
        result.outcome = exchange_outcome::exception_reply;
        result.exception_code = code;
        add_found_slave(*results, port, address, line, 0, result);
    }

    // An identity of a single byte, printed as two hex digits: 0x44 shows as "server id 44". A
    // different byte for each slave tells whose identity a line shows.
    static device_identity server_id(std::uint8_t byte)
    {
        device_identity identity{};
        identity.source = identity_source::server_id;
        identity.server_id_length = 1;
        identity.server_id[0] = byte;
        return identity;
    }

    std::string table()
    {
        stderr_capture capture;
        print_scan_results(*results);
        return capture.text();
    }
};

TEST_F(results_test, rows_print_as_in_the_table)
{
    // The port is padded to 16 columns and followed by two blanks. A name of 15 characters gets
    // three blanks, one of 16 gets two, and a longer one pushes its row to the right without being
    // cut. A slave that sent no values has a row ending at the colon.
    const struct {
        const char* port;
        int address;
        line_setting line;
        // The start is an int and may lie outside the 16-bit range of addresses. The register
        // after 2147483647 must print as 2147483648, so the sum needs a type wider than int.
        int start_register;
        std::vector<std::uint16_t> values;
        const char* row;
    } cases[] = {
        {"/dev/ttyUSB0", 5, {9600, 8, 'N', 1}, 0, {258, 65535},
         "  /dev/ttyUSB0      Slave   5 at 9600-8N1: [0]=258 [1]=65535\n"},
        {"/dev/ttyS1", 247, {115200, 8, 'E', 1}, 0, {},
         "  /dev/ttyS1        Slave 247 at 115200-8E1:\n"},
        {"/dev/ttyS0", 12, {19200, 7, 'o', 2}, 100, {1, 2, 3},
         "  /dev/ttyS0        Slave  12 at 19200-7o2: [100]=1 [101]=2 [102]=3\n"},
        {"/dev/ttyS0", 1, {9600, 8, 'N', 1}, 70000, {0, 0xFFFF},
         "  /dev/ttyS0        Slave   1 at 9600-8N1: [70000]=0 [70001]=65535\n"},
        {"/dev/ttyS0", 1, {9600, 8, 'N', 1}, -1, {7, 8},
         "  /dev/ttyS0        Slave   1 at 9600-8N1: [-1]=7 [0]=8\n"},
        {"/dev/ttyS0", 1, {9600, 8, 'N', 1}, 2147483647, {4, 5},
         "  /dev/ttyS0        Slave   1 at 9600-8N1: [2147483647]=4 [2147483648]=5\n"},
        {"/dev/ttyUSB0123456", 99, {38400, 8, 'N', 1}, 0, {32768},
         "  /dev/ttyUSB0123456  Slave  99 at 38400-8N1: [0]=32768\n"},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00", 7, {9600, 8, 'N', 1}, 0, {42},
         "  /dev/serial/by-id/usb-FTDI_FT232R-if00  Slave   7 at 9600-8N1: [0]=42\n"},
        {"/dev/ttyUSB0123", 10, {9600, 8, 'N', 1}, 0, {1},
         "  /dev/ttyUSB0123   Slave  10 at 9600-8N1: [0]=1\n"},
        {"/dev/ttyUSB01234", 100, {9600, 8, 'N', 1}, 0, {1},
         "  /dev/ttyUSB01234  Slave 100 at 9600-8N1: [0]=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        clear_scan_results(*results);
        add(c.port, c.address, c.line, c.start_register, c.values);
        EXPECT_EQ(table(), heading + c.row);
    }
}

TEST_F(results_test, rows_keep_the_order_found_and_duplicates)
{
    // The same slave found at two settings makes two rows: the table neither merges nor sorts.
    add("/dev/ttyS0", 3, {9600, 8, 'N', 1}, 0, {10});
    add("/dev/ttyS0", 3, {9600, 8, 'E', 1}, 0, {11});
    add("/dev/ttyUSB1", 1, {115200, 8, 'N', 1}, 0, {12});
    EXPECT_EQ(table(), heading
                           + "  /dev/ttyS0        Slave   3 at 9600-8N1: [0]=10\n"
                             "  /dev/ttyS0        Slave   3 at 9600-8E1: [0]=11\n"
                             "  /dev/ttyUSB1      Slave   1 at 115200-8N1: [0]=12\n");
}

TEST_F(results_test, empty_register_prints_the_heading_alone)
{
    // Printing does not depend on there being rows; scan_results_wanted is what tells whether to
    // print at all.
    EXPECT_EQ(table(), heading);
}

TEST_F(results_test, full_register_keeps_the_first_247_rows)
{
    std::string expected = heading;
    // One slave more than there is room for. Its address wraps round to 1, while its value of 1247
    // is found in no other row and would give it away if it were stored.
    for (int i = 0; i < 248; ++i) {
        const int address = i % 247 + 1;
        const std::uint16_t value = static_cast<std::uint16_t>(1000 + i);
        add("/dev/ttyS0", address, {9600, 8, 'N', 1}, 0, {value});
        if (i < 247) {
            char row[80];
            std::snprintf(row, sizeof row, "  /dev/ttyS0        Slave %3d at 9600-8N1: [0]=%d\n",
                          address, 1000 + i);
            expected += row;
        }
    }
    EXPECT_EQ(results->count, 247);
    EXPECT_EQ(results->rows[0].answer.values[0], 1000);
    // The last row still holds the 247th slave, so the one after it did not overwrite it.
    EXPECT_EQ(results->rows[246].answer.values[0], 1246);
    // The one slave past the capacity is counted, and was shown when found:
    // the table says nothing more of it.
    EXPECT_EQ(results->left_out, 1);
    EXPECT_EQ(table(), expected);
}

TEST_F(results_test, slaves_past_the_capacity_are_counted_whatever_they_answered)
{
    for (int i = 0; i < 247; ++i)
        add("/dev/ttyS0", i % 247 + 1, {9600, 8, 'N', 1}, 0, {1});
    add("/dev/ttyS1", 1, {9600, 8, 'N', 1}, 0, {2});
    // A reply with an exception past the capacity counts the same as one with values, which makes
    // three left out in all.
    add_exception("/dev/ttyS1", 2, {9600, 8, 'N', 1}, 2);
    add("/dev/ttyS1", 3, {9600, 8, 'N', 1}, 0, {3});
    const std::string text = table();
    EXPECT_EQ(results->count, 247);
    // Comparing from the last /dev/ttyS0 row to the end of the text shows that nothing follows it,
    // neither a row for /dev/ttyS1 nor a remark about the slaves left out.
    EXPECT_EQ(text.substr(text.rfind("  /dev/ttyS0")),
              "  /dev/ttyS0        Slave 247 at 9600-8N1: [0]=1\n");
    EXPECT_EQ(results->left_out, 3);
    // A fresh register has nothing left out.
    clear_scan_results(*results);
    // Clearing must reset this count along with the rows, or a new scan would start with the
    // slaves left out of the one before.
    EXPECT_EQ(results->left_out, 0);
    add("/dev/ttyS0", 1, {9600, 8, 'N', 1}, 0, {1});
    EXPECT_EQ(table(), heading + "  /dev/ttyS0        Slave   1 at 9600-8N1: [0]=1\n");
}

TEST_F(results_test, exception_rows_show_their_code_and_name_zero_included)
{
    // 0 is a code a slave can send, so it cannot stand for "no exception". A code without a known
    // name still gets its number printed.
    const struct {
        int code;
        const char* row;
    } cases[] = {
        {2, "  /dev/ttyS0        Slave   4 at 9600-8E1: exception 2 (illegal data address)\n"},
        {0, "  /dev/ttyS0        Slave   4 at 9600-8E1: exception 0 (unknown exception)\n"},
        {255, "  /dev/ttyS0        Slave   4 at 9600-8E1: exception 255 (unknown exception)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        clear_scan_results(*results);
        add_exception("/dev/ttyS0", 4, {9600, 8, 'E', 1}, c.code);
        // The row keeps a flag apart from the code, which is what lets code 0 print as an
        // exception and not as an empty list of values.
        EXPECT_TRUE(results->rows[0].answer.exception);
        EXPECT_EQ(table(), heading + c.row);
    }
}

// The identity goes under the row of the slave found last, whatever it
// answered, and nowhere when that slave has no row.
TEST_F(results_test, identity_lines_go_under_their_own_row_only)
{
    const line_setting line{9600, 8, 'N', 1};
    add_exception("/dev/ttyS0", 4, line, 2);
    // Must come before the next add, which would make another slave the last one found.
    set_last_identity(*results, server_id(0x44));
    add("/dev/ttyS0", 5, line, 0, {50});
    set_last_identity(*results, server_id(0x55));
    add_exception("/dev/ttyS0", 6, line, 0);
    set_last_identity(*results, server_id(0x66));
    EXPECT_EQ(table(), heading
                           + "  /dev/ttyS0        Slave   4 at 9600-8N1: exception 2 (illegal "
                             "data address)\n"
                             "    server id 44\n"
                             "  /dev/ttyS0        Slave   5 at 9600-8N1: [0]=50\n"
                             "    server id 55\n"
                             "  /dev/ttyS0        Slave   6 at 9600-8N1: exception 0 (unknown "
                             "exception)\n"
                             "    server id 66\n");

    // The slave past the capacity is tried with both kinds of answer, because its identity must be
    // dropped in either case.
    const struct {
        const char* name;
        bool exception_past_the_capacity;
    } cases[] = {{"values", false}, {"exception", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_scan_results(*results);
        // Fills all 247 rows, none of them with an identity, so any that shows up later can only
        // come from the call below.
        for (int i = 0; i < 247; ++i)
            add("/dev/ttyS0", i % 247 + 1, line, 0, {7});
        if (c.exception_past_the_capacity)
            add_exception("/dev/ttyS1", 9, line, 2);
        else
            add("/dev/ttyS1", 9, line, 0, {9});
        // The slave found last has no row here. The identity must not land on row 247, which
        // belongs to another slave on another port.
        set_last_identity(*results, server_id(0x99));
        for (int r = 0; r < results->count; ++r)
            EXPECT_FALSE(results->rows[r].identified) << r;
        EXPECT_EQ(table().find("server id"), std::string::npos);
    }
}

TEST_F(results_test, table_is_wanted_only_with_a_row_and_a_reason)
{
    // At least one row is required, and with it one of three reasons: more than one setting in the
    // plan, the summary asked for with -R, or more than one port. With one port and one setting,
    // the table would repeat what was shown when the slave was found.
    const struct {
        const char* name;
        bool slave_found;
        int plan_size;
        bool summary_report;
        int port_count;
        bool wanted;
    } cases[] = {
        {"one port, one setting", true, 1, false, 1, false},
        {"one port, one setting, -R", true, 1, true, 1, true},
        {"two ports", true, 1, false, 2, true},
        {"plan of 2", true, 2, false, 1, true},
        {"plan of 8", true, 8, false, 1, true},
        {"nothing found, one port", false, 1, false, 1, false},
        {"nothing found, -R", false, 1, true, 1, false},
        {"nothing found, every reason", false, 8, true, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_scan_results(*results);
        // The row is what the first four negative and positive cases differ from the last three
        // in: no reason is enough without it.
        if (c.slave_found)
            add("/dev/ttyS0", 1, {9600, 8, 'N', 1}, 0, {1});
        EXPECT_EQ(scan_results_wanted(*results, c.plan_size, c.summary_report, c.port_count), c.wanted);
    }
}

} // namespace
