// How every message names a line setting: the baud, the format as typed,
// and "-ASCII" for a setting in Modbus ASCII; a gateway's label instead.

#include "report/setting_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

TEST(SettingText, BaudFormatAndFraming)
{
    const auto rtu = line_framing::rtu;
    const auto ascii = line_framing::ascii;
    const struct {
        line_setting line;
        const char* text;
    } cases[] = {
        {{9600, 8, 'E', 1, nullptr, rtu, false}, "9600-8E1"},
        {{9600, 8, 'E', 1, nullptr, rtu, true}, "9600-8E1"},
        {{9600, 7, 'E', 1, nullptr, ascii, true}, "9600-7E1-ASCII"},
        {{19200, 8, 'n', 2, nullptr, ascii, true}, "19200-8n2-ASCII"},
        {{921600, 8, 'N', 1, nullptr, ascii, true}, "921600-8N1-ASCII"},
        // A gateway keeps its own framing, whatever the run named.
        {{9600, 8, 'N', 1, "tcp", ascii, true}, "tcp"},
        {{9600, 8, 'N', 1, "rtu-over-tcp", rtu, true}, "rtu-over-tcp"},
        // The longest text a command line can make still fits.
        {{INT_MIN, 9, 'X', 9, nullptr, ascii, true}, "-2147483648-9X9-ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const setting_text shown = text_of(c.line);
        EXPECT_STREQ(shown.text, c.text);
        EXPECT_LT(std::strlen(c.text), setting_text_size);
    }
}
