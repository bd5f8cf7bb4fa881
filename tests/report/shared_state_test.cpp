/*
 * Checks what keeping a slave does to the results table, to the count of slaves found and to
 * standard error. The fixture starts from an empty table with a run_shared made over it, and
 * keep() calls keep_slave under the lock and hands back the text written. Each test then compares
 * that text, the row number, the total and the stored row, since a single call can touch all of
 * them.
 */
#include "report/shared_state.h"

#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

const line_setting line{9600, 8, 'N', 1};

class keep_slave_test : public ::testing::Test {
protected:
    std::unique_ptr<results_table> results = std::make_unique<results_table>();
    // Declared after `results`, so it is destroyed first and does not outlive the table it was
    // made from.
    std::unique_ptr<run_shared> shared;
    exchange_result answer{};

    void SetUp() override
    {
        clear_scan_results(*results);
        shared = std::make_unique<run_shared>(*results);
        answer.outcome = exchange_outcome::answered;
        answer.value_count = 1;
        answer.values[0] = 42;
    }

    // Keeps `slave` under the lock, as a sweep does; returns what it wrote
    // on standard error.
    std::string keep(const seen_slave& slave, int& row)
    {
        stderr_capture capture;
        // Made after the capture, so the lock is still held while keep_slave writes and the text
        // is read.
        shared_state_guard guard(*shared);
        row = keep_slave(*shared, slave);
        return capture.text();
    }
};

TEST_F(keep_slave_test, a_slave_found_is_counted_kept_and_ends_the_address_line)
{
    // Starts at a value other than the expected -1, so the check shows that keep_slave set it.
    int row = 0;
    const std::string said =
        keep(seen_slave{.port = "/dev/ttyS0", .line = line, .answer = answer, .address = 17}, row);
    // The sweep's "\r... Scanning address 17...    " has no newline of its own.
    EXPECT_EQ(said, "\n");
    EXPECT_EQ(row, -1);
    EXPECT_EQ(shared->total_found, 1);
    ASSERT_EQ(results->count, 1);
    EXPECT_EQ(results->rows[0].address, 17);
    EXPECT_STREQ(results->rows[0].port, "/dev/ttyS0");
    EXPECT_FALSE(results->rows[0].heard);
    EXPECT_FALSE(results->rows[0].identified);
}

TEST_F(keep_slave_test, a_slave_found_and_identified_keeps_its_identity)
{
    device_identity identity{};
    identity.source = identity_source::server_id;
    identity.server_id_length = 1;
    identity.server_id[0] = 0x5A;
    int row = 0;
    keep(seen_slave{.port = "/dev/ttyS0",
                    .line = line,
                    .answer = answer,
                    .address = 3,
                    .identity = &identity},
         row);
    ASSERT_EQ(results->count, 1);
    EXPECT_TRUE(results->rows[0].identified);
    EXPECT_EQ(results->rows[0].identity.server_id[0], 0x5A);
}

// The total follows `new_slave` and the newline follows `line_open`, each on its own: a known
// slave heard with a line open gives "\n" and a total of 0.
TEST_F(keep_slave_test, a_kind_heard_is_counted_only_for_a_new_slave_and_ends_only_an_open_line)
{
    exchange_kind kind{};
    kind.address = 9;
    kind.function = 3;
    const struct {
        bool new_slave;
        bool line_open;
        int total_found;
        const char* said;
    } cases[] = {
        {true, false, 1, ""},
        {false, false, 0, ""},
        {true, true, 1, "\n"},
        {false, true, 0, "\n"},
    };
    for (const auto& c : cases) {
        // Empties the table and makes a new run_shared for each case; otherwise rows and totals
        // would add up and the second case would find a count of 2.
        SetUp();
        shared->progress.line_open = c.line_open;
        int row = -2;
        const std::string said = keep(seen_slave{.port = "/dev/ttyS1",
                                                 .line = line,
                                                 .answer = answer,
                                                 .heard = &kind,
                                                 .new_slave = c.new_slave},
                                      row);
        EXPECT_EQ(said, c.said) << c.new_slave << c.line_open;
        EXPECT_FALSE(shared->progress.line_open);
        EXPECT_EQ(shared->total_found, c.total_found);
        EXPECT_EQ(row, 0);
        // A row is added even when the slave is not new; only the total leaves it out.
        ASSERT_EQ(results->count, 1);
        EXPECT_TRUE(results->rows[0].heard);
        EXPECT_EQ(results->rows[0].kind.address, 9);
    }
}

} // namespace
