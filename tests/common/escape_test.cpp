/*
 * Checks how text and raw bytes are made printable: the first test covers which characters turn
 * into a backslash, x and two uppercase hex digits, the second what fits a small output buffer,
 * terminating zero included.
 */
#include "common/escape.h"

#include <gtest/gtest.h>

#include <string>

TEST(Escape, ControlBytesQuotesAndBackslashesBecomeHex)
{
    const struct {
        std::string text;
        const char* shown;
    } cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"", ""},
        {"a\"b", "a\\x22b"},
        {"a\\b", "a\\x5Cb"},
        {"\x1b[2J", "\\x1B[2J"},
        {"tab\there\r\n", "tab\\x09here\\x0D\\x0A"},
        {"~\x7f\x80\xff", "~\\x7F\\x80\\xFF"},
        {" !'", " !'"},
    };
    for (const auto& c : cases) {
        char out[64];
        EXPECT_STREQ(escape_text(c.text.c_str(), out, sizeof out), c.shown) << c.text;
    }
}

TEST(Escape, BytesWithZerosAndOutputCutAtAWholeEscape)
{
    const unsigned char bytes[] = {'A', 0x00, 'B'};
    char out[16];
    EXPECT_STREQ(escape_bytes(bytes, sizeof bytes, out, sizeof out), "A\\x00B");
    // Room for "A" and one escape but not the next byte: never half an escape.
    char small[7];
    EXPECT_STREQ(escape_bytes(bytes, sizeof bytes, small, sizeof small), "A\\x00B");
    // One byte less than the 7 the whole text needs: A, the four characters of the escape and the
    // terminating zero fill all 6, so B is dropped.
    char smaller[6];
    EXPECT_STREQ(escape_bytes(bytes, sizeof bytes, smaller, sizeof smaller), "A\\x00");
    char tiny[4];
    EXPECT_STREQ(escape_bytes(bytes, sizeof bytes, tiny, sizeof tiny), "A");
    char one[1];
    EXPECT_STREQ(escape_bytes(bytes, sizeof bytes, one, sizeof one), "");
}
