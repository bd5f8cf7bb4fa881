/*
 * Checks how comma-separated lists of baud rates and line formats are read. Each reader fills an
 * array, sets the count and returns a null pointer, or returns the text of the entry it refuses.
 * The tables pair a typed list with either the entries expected, in their order and spelling, or
 * that refused text. The last test goes one entry past the room in the array.
 */
#include "scan/line_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Adding '0' turns a bit count into its digit, which holds for 0 to 9: 8, 'n' and 1 give "8n1".
// The parity letter keeps its case, so the test sees whether the reader changed it.
std::string shown(const line_format& f)
{
    return std::string{static_cast<char>('0' + f.data_bits), static_cast<char>(f.parity),
                       static_cast<char>('0' + f.stop_bits)};
}

} // namespace

TEST(BaudList, EveryRateALineCanRunAtAndNothingElse)
{
    const struct {
        const char* text;
        std::vector<int> bauds;
        // An empty entry is refused as "", so a comma at either end or two in a row gives an empty
        // text here, not a null pointer.
        const char* refused; // nullptr when accepted
    } cases[] = {
        {"1200,2400,4800,9600,19200,38400,57600,115200,230400,460800,921600",
         {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600},
         nullptr},
        {"9600", {9600}, nullptr},
        {"57600,4800,57600", {57600, 4800, 57600}, nullptr}, // repeats go to the plan
        {"300", {}, "300"},
        {"9600,14400", {}, "14400"},
        {"9600,", {}, ""},
        {",9600", {}, ""},
        {"9600,,19200", {}, ""},
        {"", {}, ""},
        {"09600", {}, "09600"},
        {"+9600", {}, "+9600"},
        {"9600 ", {}, "9600 "},
        {"96OO", {}, "96OO"},
        {"115200x", {}, "115200x"},
        {"99999999999999999999", {}, "99999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int bauds[max_listed_settings];
        // An impossible count, so an accepted list must have set it before the array is compared.
        int count = -1;
        // Lives until the end of the loop body, because the refused text compared below may lie in
        // it.
        char scratch[64];
        const char* refused =
            read_baud_list(c.text, bauds, max_listed_settings, count, scratch, sizeof scratch);
        if (c.refused == nullptr) {
            EXPECT_EQ(refused, nullptr);
            EXPECT_EQ(std::vector<int>(bauds, bauds + count), c.bauds);
        } else {
            ASSERT_NE(refused, nullptr);
            EXPECT_STREQ(refused, c.refused);
        }
    }
}

TEST(FormatList, DataBitsParityStopBitsAsTyped)
{
    const struct {
        const char* text;
        std::vector<std::string> formats;
        // Only a comma separates entries: "8N1;8E1" is a single entry and is refused whole.
        const char* refused;
    } cases[] = {
        {"8N1,8E1,8O1,8N2,7E1,7O2,7N1,8E2",
         {"8N1", "8E1", "8O1", "8N2", "7E1", "7O2", "7N1", "8E2"},
         nullptr},
        {"8n1,8e1,8o2", {"8n1", "8e1", "8o2"}, nullptr},
        {"9N1", {}, "9N1"},
        {"6E1", {}, "6E1"},
        {"8X1", {}, "8X1"},
        {"8M1", {}, "8M1"},
        {"8N3", {}, "8N3"},
        {"8N0", {}, "8N0"},
        {"8N", {}, "8N"},
        {"8N12", {}, "8N12"},
        {"8N1,", {}, ""},
        {"8N1;8E1", {}, "8N1;8E1"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        line_format formats[max_listed_settings];
        int count = -1;
        char scratch[64];
        const char* refused =
            read_format_list(c.text, formats, max_listed_settings, count, scratch, sizeof scratch);
        if (c.refused == nullptr) {
            // Stops the test here on a refusal, since `count` and the array could not be relied on
            // in the loop below.
            ASSERT_EQ(refused, nullptr);
            std::vector<std::string> got;
            for (int i = 0; i < count; ++i)
                got.push_back(shown(formats[i]));
            EXPECT_EQ(got, c.formats);
        } else {
            ASSERT_NE(refused, nullptr);
            EXPECT_STREQ(refused, c.refused);
        }
    }
}

TEST(BaudList, MoreEntriesThanItHoldsAreRefused)
{
    // One entry here and max_listed_settings more from the loop make exactly one too many. Every
    // entry is a valid rate, so only their number can be the reason for the refusal.
    std::string text = "9600";
    for (int i = 1; i < max_listed_settings + 1; ++i)
        text += ",9600";
    int bauds[max_listed_settings];
    int count = 0;
    char scratch[64];
    EXPECT_NE(
        read_baud_list(text.c_str(), bauds, max_listed_settings, count, scratch, sizeof scratch),
        nullptr);
}
