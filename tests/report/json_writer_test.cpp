// How strings reach the JSON text: what JSON requires escaped, bytes that
// are not UTF-8, and the characters a terminal would act upon.

#include "report/json_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string written(const std::string& bytes)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    json_writer w = json_start(out);
    json_bytes(w, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

} // namespace

TEST(JsonWriter, StringsAreEscapedSoThatATerminalShowsThem)
{
    const struct {
        const char* name;
        std::string bytes;
        std::string json;
    } cases[] = {
        {"plain ASCII", "PM-100", "\"PM-100\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"newline, return, tab", "\n\r\t", "\"\\n\\r\\t\""},
        {"C0 controls and DEL", std::string("\x00\x1b\x7f", 3), "\"\\u0000\\u001B\\u007F\""},
        {"not UTF-8", "\xff\xc3(", "\"\\u00FF\\u00C3(\""},
        {"a letter and a symbol", "\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
        {"outside the BMP", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        // C1 controls: the first, CSI, the last; U+00A0 after them is shown.
        {"C1 controls", "\xc2\x80\xc2\x9b" "2J\xc2\x9f\xc2\xa0",
         "\"\\u0080\\u009B2J\\u009F\xc2\xa0\""},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9",
         "\"a\\u2028b\\u2029\""},
        {"left-to-right and right-to-left marks", "\xe2\x80\x8e\xe2\x80\x8f",
         "\"\\u200E\\u200F\""},
        {"embeddings, overrides and their end",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\"\\u202A\\u202B\\u202C\\u202D\\u202E\""},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\"\\u2066\\u2067\\u2068\\u2069\""},
        {"Arabic letter mark", "\xd8\x9c", "\"\\u061C\""},
        // Their neighbours are ordinary text.
        {"neighbours shown as they are",
         "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
         "\"\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\""},
        // An overlong form of CSI is not UTF-8: each byte is escaped.
        {"overlong C1", "\xe0\x82\x9b", "\"\\u00E0\\u0082\\u009B\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.bytes), c.json);
    }
}
