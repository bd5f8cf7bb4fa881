// The members every JSON event that names a line setting carries: the
// baud, the format as typed, and the framing only in a run that named its
// framings (--framing), so that the objects of every other run stay as
// they were, byte for byte.

#include "report/json_events.h"

#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string members_of(const line_setting& line)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    json_writer w = json_start(out);
    json_begin_object(w);
    json_line_setting(w, line);
    json_end_object(w);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

} // namespace

TEST(JsonLineSetting, TheFramingOnlyWhereTheRunNamedIt)
{
    const auto rtu = line_framing::rtu;
    const auto ascii = line_framing::ascii;
    const struct {
        line_setting line;
        const char* json;
    } cases[] = {
        {{9600, 8, 'E', 1, nullptr, rtu, false}, R"({"baud":9600,"format":"8E1"})"},
        {{9600, 8, 'E', 1, nullptr, rtu, true}, R"({"baud":9600,"format":"8E1","framing":"rtu"})"},
        {{9600, 7, 'E', 1, nullptr, ascii, true},
         R"({"baud":9600,"format":"7E1","framing":"ascii"})"},
        {{19200, 8, 'n', 1, nullptr, ascii, true},
         R"({"baud":19200,"format":"8n1","framing":"ascii"})"},
        // A gateway has no line setting, and keeps its own framing.
        {{0, 8, 'N', 1, "tcp", ascii, true}, R"({"baud":null,"format":"tcp"})"},
        {{0, 8, 'N', 1, "rtu-over-tcp", rtu, true}, R"({"baud":null,"format":"rtu-over-tcp"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(members_of(c.line), c.json);
    }
}

TEST(JsonLineSetting, ASlaveFoundInAsciiSaysSoAfterItsFormat)
{
    standard_output out{false};
    exchange_result result{};
    result.outcome = exchange_outcome::answered;
    result.value_count = 1;
    result.values[0] = 1234;
    stdout_capture caught;
    json_slave(out, "/dev/ttyUSB0", 7, line_setting{9600, 7, 'E', 1, nullptr, line_framing::ascii, true},
               3, 0, result, nullptr);
    json_unanswered(out, "/dev/ttyUSB0", 5,
                    line_setting{19200, 8, 'N', 1, nullptr, line_framing::rtu, true}, 10);
    json_slave(out, "/dev/ttyUSB0", 7, line_setting{9600, 8, 'E', 1, nullptr}, 3, 0, result,
               nullptr);
    EXPECT_EQ(caught.text(),
              R"({"event":"slave","port":"/dev/ttyUSB0","address":7,"baud":9600,"format":"7E1",)"
              R"("framing":"ascii","function":3,"start_register":0,"values":[1234]})"
              "\n"
              R"({"event":"unanswered","port":"/dev/ttyUSB0","address":5,"baud":19200,)"
              R"("format":"8N1","framing":"rtu","asked":10})"
              "\n"
              R"({"event":"slave","port":"/dev/ttyUSB0","address":7,"baud":9600,"format":"8E1",)"
              R"("function":3,"start_register":0,"values":[1234]})"
              "\n");
    EXPECT_FALSE(out.lost);
}
