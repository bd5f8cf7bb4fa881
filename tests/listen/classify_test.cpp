/*
 * Checks the traffic classifier against a table of byte buffers, most of them sitting right at the
 * edge of one rule. Small builders make the buffers, and each row adds the number of bytes handed
 * over and the kind expected. One parameterized test body passes every row to classify_traffic,
 * with the row's name as the name of its test. Two plain tests after the table cover the byte
 * values from 128 up and the wording of the labels. The rows are independent of each other, so a
 * new one can go anywhere in the table.
 */
#include "listen/classify.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;

namespace {

// A plain literal becomes a string_view that ends at its first NUL, so a text with a NUL inside
// must come as a sv literal: "xx\0"sv gives three bytes, "xx\0" only two.
std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The head is taken by value, so appending to it leaves a shared frame such as register_reply
// unchanged for the rows that use it later.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> head, const std::vector<std::uint8_t>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::vector<std::uint8_t> repeated(std::uint8_t byte, int count)
{
    // The parentheses matter: with braces this would be a list of two elements, the count and the
    // byte. A negative count would turn into a huge size in the cast, so callers must keep it at 0
    // or more.
    return std::vector<std::uint8_t>(static_cast<std::size_t>(count), byte);
}

// `text` text bytes followed by enough non-text bytes to make `total`.
std::vector<std::uint8_t> text_share(int text, int total)
{
    // text_share(7, 10) is seven 'x' and three 0x01, a share of exactly 70 percent. The text count
    // must not exceed the total.
    return concat(repeated('x', text), repeated(0x01, total - text));
}

struct classify_case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name;
    std::vector<std::uint8_t> bytes;
    int count; // bytes handed over; the buffer may hold more
    traffic_kind expected;
};

classify_case all(std::string name, std::vector<std::uint8_t> bytes, traffic_kind expected)
{
    // Taken before the vector is moved from: the initializers in the braces below run left to
    // right, and a size read after the move would no longer be the buffer's.
    const int count = static_cast<int>(bytes.size());
    return {std::move(name), std::move(bytes), count, expected};
}

// Hands over only the first count bytes while the rest stays readable behind them, so a classifier
// that looks too far gives a different answer instead of crashing. With "xx\0x" and a count of 3
// the share is 2 of 3, 66 percent and binary; counting the fourth byte would make it 3 of 4, 75
// percent and text.
classify_case first(std::string name, std::vector<std::uint8_t> bytes, int count,
                    traffic_kind expected)
{
    return {std::move(name), std::move(bytes), count, expected};
}

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// classify_case. Failures then show the row's name rather than a dump of its memory.
void PrintTo(const classify_case& c, std::ostream* out)
{
    *out << c.name;
}

class classify_table : public ::testing::TestWithParam<classify_case> {};

TEST_P(classify_table, names_the_traffic)
{
    const classify_case& c = GetParam();
    // These two are assertions, not expectations, because a wrong count in a row must stop the
    // test before the call below reads outside the vector.
    ASSERT_GE(c.count, 1);
    ASSERT_LE(c.count, static_cast<int>(c.bytes.size()));
    const traffic_kind got = classify_traffic(c.bytes.data(), c.count);
    EXPECT_EQ(got, c.expected) << "named \"" << traffic_label(got) << "\", not \""
                               << traffic_label(c.expected) << '"';
}

using tk = traffic_kind;

// Frames whose CRC-16 (low byte first) was worked out by hand beforehand.
const std::vector<std::uint8_t> exception_reply{0x01, 0x83, 0x02, 0xC0, 0xF1};
// Differs from the good frame in its last byte only, so a different verdict can come only from the
// CRC check.
const std::vector<std::uint8_t> exception_reply_bad_crc{0x01, 0x83, 0x02, 0xC0, 0xF0};
// A byte count of 2 makes the frame 3 + 2 + 2 = 7 bytes long: header, one register holding 42, and
// the CRC.
const std::vector<std::uint8_t> register_reply{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};

// Built at start-up in order of definition, so the frames used here must stay above the table.
// Rows on rule order hold bytes that satisfy two rules at once, and swapping those rules would
// change their result. In the frame made of text, '!' is 33 as a byte count, so the whole is 3 +
// 33 + 2 = 38 bytes, just what the row holds. The pair at 256 bytes brackets the limit: 179 is
// 69.9 percent, 180 is 70.3.
const classify_case cases[] = {
    // NMEA talker: three bytes at least, four talkers.
    all("nmea_exactly_three_bytes_gp", bytes_of("$GP"), tk::nmea_stream),
    all("nmea_gn_sentence", bytes_of("$GNRMC,083559.00,A,4717.11437,N\r\n"), tk::nmea_stream),
    all("nmea_gl_sentence", bytes_of("$GLGSV,1,1,00*65\r\n"), tk::nmea_stream),
    all("nmea_bd_sentence", bytes_of("$BDGSA,A,3,,,,*1F\r\n"), tk::nmea_stream),
    all("dollar_g_two_bytes_is_not_tried_as_nmea", bytes_of("$G"), tk::text_protocol),
    all("dollar_ga_is_not_a_talker", bytes_of("$GA"), tk::text_protocol),
    all("dollar_ga_goes_on_to_later_rules", bytes_of("$GAOK\r\n"), tk::at_modem),
    all("talker_not_at_byte_zero", bytes_of(" $GPGGA,1"), tk::text_protocol),
    all("talker_letters_are_case_sensitive", bytes_of("$gpgga"), tk::text_protocol),
    first("nmea_needs_its_third_byte_held", bytes_of("$GP"), 2, tk::text_protocol),

    // AT prefix: two bytes suffice.
    all("at_two_bytes", bytes_of("AT"), tk::at_modem),
    all("plus_c_two_bytes", bytes_of("+C"), tk::at_modem),
    all("plus_c_response", bytes_of("+CSQ: 21,99\r\n"), tk::at_modem),
    all("single_a_is_only_text", bytes_of("A"), tk::text_protocol),
    all("at_not_at_byte_zero", bytes_of("xATx"), tk::text_protocol),
    all("ta_reversed", bytes_of("TA"), tk::text_protocol),
    all("lower_case_at", bytes_of("at"), tk::text_protocol),

    // OK line: O, K and then CR or LF, anywhere, the last three bytes included.
    all("ok_cr_at_the_end", bytes_of("xxOK\r"), tk::at_modem),
    all("ok_lf_at_the_end", bytes_of("xxOK\n"), tk::at_modem),
    all("ok_cr_at_the_start", bytes_of("OK\rxxxx"), tk::at_modem),
    all("ok_as_the_last_two_bytes", bytes_of("xxOK"), tk::text_protocol),
    all("ok_followed_by_a_blank", bytes_of("xxOK xx"), tk::text_protocol),
    all("ok_followed_by_tab", bytes_of("xxOK\txx"), tk::text_protocol),
    all("lower_case_ok", bytes_of("xxok\r\n"), tk::text_protocol),
    first("ok_line_needs_its_end_byte_held", bytes_of("xxOK\n"), 4, tk::text_protocol),

    // Boot-log markers: anywhere, inside longer words, the last four bytes included.
    all("rst_marker", bytes_of("rst:0x1 (POWERON_RESET)"), tk::esp_boot_log),
    all("ets_marker_in_last_four_bytes", bytes_of("boot ets "), tk::esp_boot_log),
    all("word_ending_in_ets_then_blank", bytes_of("two assets here"), tk::esp_boot_log),
    all("load_inside_a_longer_word", bytes_of("reloading"), tk::esp_boot_log),
    all("load_as_the_last_four_bytes", bytes_of("zzload"), tk::esp_boot_log),
    all("rst_marker_as_the_last_four_bytes", bytes_of("xxrst:"), tk::esp_boot_log),
    all("ets_without_the_blank", bytes_of("xxets"), tk::text_protocol),
    all("ets_followed_by_tab", bytes_of("xxets\txx"), tk::text_protocol),
    all("rst_without_colon", bytes_of("first rst"), tk::text_protocol),
    all("upper_case_load", bytes_of("LOAD"), tk::text_protocol),
    first("marker_needs_its_fourth_byte_held", bytes_of("abload"), 5, tk::text_protocol),

    // The first rule that matches decides.
    all("at_prefix_before_boot_marker", bytes_of("AT+RST rst:0x1"), tk::at_modem),
    all("nmea_before_ok_line", bytes_of("$GPTXT,OK\r\n"), tk::nmea_stream),
    all("nmea_before_boot_marker", bytes_of("$GPTXT,load"), tk::nmea_stream),
    all("ok_line_before_boot_marker", bytes_of("load OK\r\n"), tk::at_modem),
    all("boot_marker_before_modbus_frame",
        {0x01, 0x03, 0x04, 'l', 'o', 'a', 'd', 0xFF, 0x05}, tk::esp_boot_log),
    all("ok_line_before_modbus_frame",
        {0x01, 0x03, 0x04, 'O', 'K', '\r', '\n', 0x18, 0x66}, tk::at_modem),
    // A frame made of text bytes: without the frame test it would count as text.
    all("modbus_frame_before_text_share",
        concat(bytes_of("xy!abcdefghijklmnopqrstuvwxyzabcdefg"), {0x3D, 0xDE}),
        tk::modbus_master),

    // Modbus reply frame at byte 0.
    all("exception_reply", exception_reply, tk::modbus_master),
    all("exception_reply_wrong_crc", exception_reply_bad_crc, tk::binary_data),
    all("exception_reply_ignores_byte_two", {0x01, 0x83, 0xFF, 0x01, 0x70}, tk::modbus_master),
    all("register_reply", register_reply, tk::modbus_master),
    all("register_reply_crc_bytes_swapped", {0x01, 0x03, 0x02, 0x00, 0x2A, 0x9B, 0x39},
        tk::binary_data),
    all("register_reply_with_zero_byte_count", {0x11, 0x03, 0x00, 0x21, 0x35},
        tk::modbus_master),
    all("register_reply_followed_by_more_bytes", concat(register_reply, {0x01, 0x02, 0x03}),
        tk::modbus_master),
    first("register_reply_first_six_bytes", register_reply, 6, tk::binary_data),
    all("register_reply_after_one_stray_byte", concat({0x00}, register_reply), tk::binary_data),
    first("exception_reply_first_four_bytes", exception_reply, 4, tk::binary_data),

    // Text share: 70 percent or more is text.
    all("seven_text_of_ten", text_share(7, 10), tk::text_protocol),
    all("six_text_of_ten", text_share(6, 10), tk::binary_data),
    all("two_text_of_three", text_share(2, 3), tk::binary_data),
    all("179_text_of_256", text_share(179, 256), tk::binary_data),
    all("180_text_of_256", text_share(180, 256), tk::text_protocol),
    all("one_text_byte", bytes_of("x"), tk::text_protocol),
    all("one_non_text_byte", {0x00}, tk::binary_data),
    first("share_counts_only_the_bytes_held", bytes_of("xx\0x"sv), 3, tk::binary_data),

    // Which bytes are text: two text bytes and the byte under test make the
    // share 100 (text) or 66 (not).
    all("nul_is_not_text", bytes_of("xx\0"sv), tk::binary_data),
    all("backspace_is_not_text", bytes_of("xx\b"), tk::binary_data),
    all("vt_is_not_text", bytes_of("xx\v"), tk::binary_data),
    all("ff_is_not_text", bytes_of("xx\f"), tk::binary_data),
    all("so_is_not_text", bytes_of("xx\x0E"), tk::binary_data),
    all("esc_is_not_text", bytes_of("xx\x1B"), tk::binary_data),
    all("unit_separator_is_not_text", bytes_of("xx\x1F"), tk::binary_data),
    all("del_is_not_text", bytes_of("xx\x7F"), tk::binary_data),
    all("tab_is_text", bytes_of("xx\t"), tk::text_protocol),
    all("lf_is_text", bytes_of("xx\n"), tk::text_protocol),
    all("cr_is_text", bytes_of("xx\r"), tk::text_protocol),
    all("blank_is_text", bytes_of("xx "), tk::text_protocol),
    all("tilde_is_text", bytes_of("xx~"), tk::text_protocol),
};

// ValuesIn turns each element of the array into a test of its own, so one failing row does not
// hide the others.
INSTANTIATE_TEST_SUITE_P(rules, classify_table, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<classify_case>& info) {
                             // Without this generator the tests would be numbered, and inserting a
                             // row would rename those after it.
                             return info.param.name;
                         });

TEST(classify_traffic_test, every_byte_from_128_up_is_not_text)
{
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        // Same arithmetic as in the table: two text bytes of three are 66 percent, below the
        // limit, while a third byte taken as text would make it 100.
        const std::uint8_t bytes[] = {'x', 'x', static_cast<std::uint8_t>(byte)};
        EXPECT_EQ(classify_traffic(bytes, 3), traffic_kind::binary_data);
    }
}

TEST(classify_traffic_test, labels)
{
    // The listener prints these words after "detected:", and its own tests compare whole lines, so
    // a changed label has to be changed there as well.
    const struct {
        traffic_kind kind;
        const char* label;
    } labels[] = {
        {traffic_kind::nmea_stream, "GPS/NMEA stream"},
        {traffic_kind::at_modem, "AT/LTE modem"},
        {traffic_kind::esp_boot_log, "ESP8266/ESP32 boot log"},
        {traffic_kind::modbus_master, "Modbus master traffic"},
        {traffic_kind::text_protocol, "unknown text protocol"},
        {traffic_kind::binary_data, "unknown binary data"},
    };
    for (const auto& entry : labels) {
        SCOPED_TRACE(entry.label);
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(traffic_label(entry.kind), entry.label);
    }
}

} // namespace
