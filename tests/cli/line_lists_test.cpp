/*
 * Feeds comma-separated lists of baud rates, serial formats and framings to their three readers
 * and checks what is stored, in which order, and which entry is refused. The calls share one
 * pattern: the caller owns the output array, the count and a scratch buffer; a null return means
 * the whole list was taken, any other return is the text of the entry at fault. Accepted entries
 * keep the order in which they first came. Where a refusal is expected, the array and the count
 * are not looked at.
 */
#include "cli/line_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes a setting back as three characters: 8 data bits, parity 'e' and 1 stop bit give "8e1".
// The parity value is itself the character, so the case of the letter survives. The bit counts
// must be single digits, since '0' plus more than 9 is no digit.
std::string shown(const line_setting& f)
{
    return std::string{static_cast<char>('0' + f.data_bits), static_cast<char>(f.parity),
                       static_cast<char>('0' + f.stop_bits)};
}

} // namespace

// Rates are matched as written: a leading zero, a sign, a trailing space or the letter O for a
// zero is refused, even where the number meant is on the list. The twenty-digit row is beyond a
// 64-bit integer and still has to come back as the refused entry.
TEST(BaudList, EveryRateALineCanRunAtAndNothingElse)
{
    const struct {
        const char* text;
        std::vector<int> bauds;
        const char* refused; // nullptr when accepted
    } cases[] = {
        {"1200,2400,4800,9600,19200,38400,57600,115200,230400,460800,921600",
         {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600},
         nullptr},
        {"9600", {9600}, nullptr},
        {"57600,4800,57600", {57600, 4800}, nullptr}, // a repeat adds nothing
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
        // The array's length is not an argument of the reader, so max_listed_settings must cover
        // all the different rates, 11 in the first row.
        int bauds[max_listed_settings];
        // No list has -1 entries, so a count the reader left unset cannot pass for an empty list.
        int count = -1;
        char scratch[64];
        const char* refused = read_baud_list(c.text, bauds, count, scratch, sizeof scratch);
        if (c.refused == nullptr) {
            EXPECT_EQ(refused, nullptr);
            EXPECT_EQ(std::vector<int>(bauds, bauds + count), c.bauds);
        } else {
            ASSERT_NE(refused, nullptr);
            // Compares characters, not pointers, so it does not matter where the returned text is
            // stored.
            EXPECT_STREQ(refused, c.refused);
        }
    }
}

TEST(FormatList, DataBitsParityStopBitsAsTyped)
{
    // An entry is exactly three characters: 8N falls short and 8N12 runs over. Only a comma
    // separates, so 8N1;8E1 is refused as one entry.
    const struct {
        const char* text;
        std::vector<std::string> formats;
        const char* refused;
    } cases[] = {
        {"8N1,8E1,8O1,8N2,7E1,7O2,7N1,8E2",
         {"8N1", "8E1", "8O1", "8N2", "7E1", "7O2", "7N1", "8E2"},
         nullptr},
        {"8n1,8e1,8o2", {"8n1", "8e1", "8o2"}, nullptr},
        // The same setting in either case: the first one typed is kept.
        {"8e1,8N1,8E1,8n1", {"8e1", "8N1"}, nullptr},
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
        line_setting formats[max_listed_settings];
        int count = -1;
        char scratch[64];
        const char* refused = read_format_list(c.text, formats, count, scratch, sizeof scratch);
        if (c.refused == nullptr) {
            // Fatal, because the loop below relies on count and on the entries a successful read
            // has filled in.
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

// Any number of entries is read: a setting given again adds nothing, so a
// list never holds more than there are settings.
TEST(Lists, AnyNumberOfEntriesHoldsEachSettingOnce)
{
    // In rising order, so that the backwards walk below can tell first-entry order from a sorted
    // result.
    const std::vector<int> every_baud = {1200,  2400,   4800,   9600,   19200, 38400,
                                         57600, 115200, 230400, 460800, 921600};
    // The 65 entries make 324 characters and the 1000 make 5999, so the 64 bytes of scratch need
    // not hold a whole list.
    const struct {
        const char* name;
        std::vector<std::string> entries;
        std::vector<int> bauds;
    } baud_cases[] = {
        {"65 times 9600", std::vector<std::string>(65, "9600"), {9600}},
        {"1000 times 19200", std::vector<std::string>(1000, "19200"), {19200}},
    };
    for (const auto& c : baud_cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (const std::string& entry : c.entries)
            text += (text.empty() ? "" : ",") + entry;
        int bauds[max_listed_settings];
        int count = -1;
        char scratch[64];
        EXPECT_EQ(read_baud_list(text.c_str(), bauds, count, scratch, sizeof scratch), nullptr);
        EXPECT_EQ(std::vector<int>(bauds, bauds + count), c.bauds);
    }
    // Every rate, 30 times over, backwards: each once, in the order of its
    // first entry.
    std::string text;
    // 330 entries shrink to 11; the first round alone settles the order, from 921600 down to 1200.
    for (int round = 0; round < 30; ++round)
        for (auto b = every_baud.rbegin(); b != every_baud.rend(); ++b) {
            // Appended, not "," + a temporary: an optimising GCC 12 takes
            // that insert at the front for an overlapping copy.
            if (!text.empty())
                text += ',';
            text += std::to_string(*b);
        }
    int bauds[max_listed_settings];
    int count = -1;
    char scratch[64];
    ASSERT_EQ(read_baud_list(text.c_str(), bauds, count, scratch, sizeof scratch), nullptr);
    EXPECT_EQ(std::vector<int>(bauds, bauds + count),
              std::vector<int>(every_baud.rbegin(), every_baud.rend()));
    // A wrong entry after many right ones is named, whatever came before.
    EXPECT_STREQ(read_baud_list((text + ",14400").c_str(), bauds, count, scratch, sizeof scratch),
                 "14400");

    // Every format, in both cases, 10 times over.
    std::string formats_text;
    // Two data bits, three parities and two stop bits give 12 formats. The small e among capitals
    // shows that a letter is kept as first typed, not turned into one case.
    std::vector<std::string> every_format;
    for (const char* data : {"8", "7"})
        for (const char* parity : {"N", "e", "O"})
            for (const char* stop : {"1", "2"})
                every_format.push_back(std::string(data) + parity + stop);
    // Each format comes just before its twin in the other case, so the 240 entries must shrink to
    // the spellings in every_format.
    for (int round = 0; round < 10; ++round)
        for (const std::string& format : every_format) {
            std::string other_case = format;
            // The two cases of an ASCII letter differ only in bit 0x20: 'N' (0x4E) becomes 'n'
            // (0x6E), and 'e' becomes 'E'.
            other_case[1] = static_cast<char>(other_case[1] ^ 0x20);
            formats_text += (formats_text.empty() ? "" : ",") + format + "," + other_case;
        }
    line_setting formats[max_listed_settings];
    ASSERT_EQ(read_format_list(formats_text.c_str(), formats, count, scratch, sizeof scratch),
              nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i)
        got.push_back(shown(formats[i]));
    EXPECT_EQ(got, every_format);
    // The lengthened list is a temporary that lives until this whole comparison is done. Keeping
    // the returned pointer for a later statement would be wrong if it points into that list.
    EXPECT_STREQ(
        read_format_list((formats_text + ",8N3").c_str(), formats, count, scratch, sizeof scratch),
        "8N3");
}

// The result is an enum value, so the typed case is not kept, unlike in formats. A name must match
// whole: both "asci" and "asciix" are refused.
TEST(FramingList, RtuAndAsciiInEitherCaseInTheOrderGiven)
{
    using f = line_framing;
    const struct {
        const char* text;
        std::vector<line_framing> framings;
        const char* refused;
    } cases[] = {
        {"rtu", {f::rtu}, nullptr},
        {"ascii", {f::ascii}, nullptr},
        {"RTU", {f::rtu}, nullptr},
        {"AsCiI", {f::ascii}, nullptr},
        {"rtu,ascii", {f::rtu, f::ascii}, nullptr},
        {"ascii,rtu", {f::ascii, f::rtu}, nullptr},
        // A name given again adds nothing, however often it comes.
        {"ascii,ASCII,ascii,rtu,ascii", {f::ascii, f::rtu}, nullptr},
        {"rtu,rtu", {f::rtu}, nullptr},
        // An empty entry is refused as --bauds and --formats refuse it.
        {"", {}, ""},
        {"rtu,", {}, ""},
        {",ascii", {}, ""},
        {"rtu,,ascii", {}, ""},
        {"tcp", {}, "tcp"},
        {"rtu,modbus", {}, "modbus"},
        {"asci", {}, "asci"},
        {"asciix", {}, "asciix"},
        {" rtu", {}, " rtu"},
        {"rtu ascii", {}, "rtu ascii"},
        {"rtu;ascii", {}, "rtu;ascii"},
        {"rtu-over-tcp", {}, "rtu-over-tcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        line_framing framings[max_framings];
        int count = -1;
        char scratch[64];
        const char* refused = read_framing_list(c.text, framings, count, scratch, sizeof scratch);
        if (c.refused == nullptr) {
            EXPECT_EQ(refused, nullptr);
            EXPECT_EQ(std::vector<line_framing>(framings, framings + count), c.framings);
        } else {
            ASSERT_NE(refused, nullptr);
            EXPECT_STREQ(refused, c.refused);
        }
    }
    // Any number of entries fits.
    std::string many;
    // Index 0 gives ASCII, so ascii must come first although rtu is given twice as often, 333
    // times against 167.
    for (int i = 0; i < 500; ++i) {
        if (!many.empty())
            many += ',';
        many += i % 3 == 0 ? "ASCII" : "rtu";
    }
    line_framing framings[max_framings];
    int count = -1;
    char scratch[64];
    EXPECT_EQ(read_framing_list(many.c_str(), framings, count, scratch, sizeof scratch), nullptr);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(std::vector<line_framing>(framings, framings + count),
              (std::vector<line_framing>{line_framing::ascii, line_framing::rtu}));
}
