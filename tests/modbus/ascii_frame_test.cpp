// Modbus ASCII frames turned into RTU form and back: the LRC, the exact
// characters a request goes out as, and which lines are frames at all. The
// expected characters are the standard's (MODBUS over Serial Line, 2.5.2),
// written out by hand or by support/modbus_frames.h, never by the unit.

#include "modbus/ascii_frame.h"

#include "support/modbus_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

bytes of_text(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

// Wraps and checks the length returned against ascii_length_of. The buffer is sized for an RTU
// form of 513 bytes, twice what a frame may have, so an overrun lands in filler where the loop
// sees it. The filler 0xEE is no character a frame contains.
std::string wrapped(const bytes& rtu)
{
    std::vector<std::uint8_t> out(static_cast<std::size_t>(ascii_length_of(513)), 0xEE);
    const int length = wrap_in_ascii(rtu.data(), static_cast<int>(rtu.size()), out.data());
    EXPECT_EQ(length, ascii_length_of(static_cast<int>(rtu.size())));
    // Nothing written past the frame.
    for (std::size_t i = static_cast<std::size_t>(std::max(length, 0)); i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "written at " << i;
    // A failed EXPECT does not stop the helper, so a negative length is taken as 0 here rather
    // than moving the iterator before the buffer.
    return std::string(out.begin(), out.begin() + std::max(length, 0));
}

// What unwrap_from_ascii made of `line`: its verdict, and a frame's RTU
// form. The RTU buffer has guard bytes past the 256 it may fill.
struct unwrapped {
    ascii_check check;
    // Empty unless check is frame, so comparing it with an expected RTU form also fails on a wrong
    // verdict.
    bytes rtu;
};

constexpr std::size_t rtu_room = 256;
constexpr std::uint8_t guard = 0xC5;

// Decodes one line into a guarded buffer. The guard bytes are looked at before the verdict, so a
// line that is refused is held to the 256 bytes as well.
unwrapped unwrap(const std::string& line)
{
    const bytes text = of_text(line);
    bytes rtu(rtu_room + 16, guard);
    const ascii_decoded decoded =
        unwrap_from_ascii(text.data(), static_cast<int>(text.size()), rtu.data());
    for (std::size_t i = rtu_room; i < rtu.size(); ++i)
        EXPECT_EQ(rtu[i], guard) << "written past the room for 256 bytes, at " << i;
    if (decoded.check != ascii_check::frame)
        return {decoded.check, {}};
    // The least is four bytes: address, function and the two of the CRC.
    EXPECT_GE(decoded.rtu_length, 4);
    EXPECT_LE(decoded.rtu_length, static_cast<int>(rtu_room));
    // Cuts off the guard bytes and what was not filled. The clamp keeps the resize within the
    // buffer's size when one of the two checks above has failed.
    rtu.resize(static_cast<std::size_t>(std::clamp(decoded.rtu_length, 0, 256)));
    return {decoded.check, rtu};
}

std::string lower_case(std::string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF. The ':' and the CR LF pass through unchanged.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// 254 bytes of address and PDU: with the LRC, the 510 digits of the
// longest frame.
bytes longest_body()
{
    bytes body = {0x11, 0x17};
    // The cast keeps the low byte: i = 0 gives 5, i = 1 gives 42, i = 7 gives 264, stored as 8. As
    // 37 is odd, the 252 bytes made here all differ, so a byte dropped or moved shows in the
    // comparison.
    for (int i = 0; body.size() < 254; ++i)
        body.push_back(static_cast<std::uint8_t>(i * 37 + 5));
    return body;
}

} // namespace

TEST(ModbusLrc, TwosComplementOfTheByteSum)
{
    const struct {
        const char* name;
        bytes data;
        // The low byte of the sum, negated. In the 300-byte row the sum 0x12AD4 leaves 0xD4, and
        // 0x100 - 0xD4 is 0x2C; a low byte of 0 gives 0, not 0x100.
        std::uint8_t lrc;
    } cases[] = {
        {"read holding registers, slave 1", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0xFB},
        {"slave 7 answering 1234", {0x07, 0x03, 0x02, 0x04, 0xD2}, 0x1E},
        {"write single register, slave 17", {0x11, 0x06, 0x00, 0xAB, 0xCD, 0xEF}, 0x82},
        {"nothing", {}, 0x00},
        {"a zero", {0x00}, 0x00},
        {"one", {0x01}, 0xFF},
        {"0xFF", {0xFF}, 0x01},
        {"0x80 twice: the sum's carry is dropped", {0x80, 0x80}, 0x00},
        {"a sum past 16 bits", bytes(300, 0xFF), 0x2C}, // 300 * 255 = 0x12AD4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modbus_lrc(c.data.data(), static_cast<int>(c.data.size())), c.lrc);
        // The standard's own check: the bytes and their LRC add up to 0.
        unsigned sum = c.lrc;
        for (std::uint8_t b : c.data)
            sum += b;
        EXPECT_EQ(sum & 0xFF, 0u);
    }
}

TEST(WrapInAscii, ARequestGoesOutAsTheStandardWritesIt)
{
    const struct {
        const char* name;
        bytes rtu; // CRC included
        // The digits cover the address, the PDU and then the LRC. For slave 17 the bytes add up to
        // 0x27E, whose low byte 0x7E gives the LRC 82.
        std::string ascii;
    } cases[] = {
        {"read holding registers, slave 1, register 0, one",
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A},
         ":010300000001FB\r\n"},
        {"slave 7 answering one register, 1234", with_crc({0x07, 0x03, 0x02, 0x04, 0xD2}),
         ":07030204D21E\r\n"},
        {"letters in upper case", with_crc({0x11, 0x06, 0x00, 0xAB, 0xCD, 0xEF}),
         ":110600ABCDEF82\r\n"},
        {"read input registers, slave 247, register 0x1234, 125",
         with_crc({0xF7, 0x04, 0x12, 0x34, 0x00, 0x7D}), ":F7041234007D42\r\n"},
        {"the shortest: an address alone", with_crc({0x05}), ":05FB\r\n"},
        {"the CRC is never written, whatever it holds", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0, 0},
         ":010300000001FB\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrapped(c.rtu), c.ascii);
        // Checks the handwritten text against the support helper, which takes the bytes without
        // the CRC. Every row has at least three bytes, so stepping back two from the end is valid.
        EXPECT_EQ(c.ascii, ascii_frame_of(bytes(c.rtu.begin(), c.rtu.end() - 2)));
    }
}

TEST(WrapInAscii, TheLongestFrameTakes513Characters)
{
    // 254 bytes and the CRC make the 256 of the RTU form. In ASCII the LRC replaces the CRC: 255
    // bytes are 510 digits, and ':' with CR LF makes 513.
    const bytes rtu = with_crc(longest_body());
    ASSERT_EQ(rtu.size(), 256u);
    EXPECT_EQ(ascii_length_of(256), max_ascii_frame);
    const std::string text = wrapped(rtu);
    EXPECT_EQ(text.size(), 513u);
    EXPECT_EQ(text, ascii_frame_of(longest_body()));
}

TEST(UnwrapFromAscii, AFrameGivesItsRtuFormWithTheCrcComputed)
{
    const struct {
        const char* name;
        std::string line;
        bytes rtu;
    } cases[] = {
        {"a request", ":010300000001FB\r\n", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {"a reply", ":07030204D21E\r\n", with_crc({0x07, 0x03, 0x02, 0x04, 0xD2})},
        {"lower case", ":07030204d21e\r\n", with_crc({0x07, 0x03, 0x02, 0x04, 0xD2})},
        {"either case in one frame", ":110600aBcDeF82\r\n",
         with_crc({0x11, 0x06, 0x00, 0xAB, 0xCD, 0xEF})},
        {"an exception", ":0183027A\r\n", {0x01, 0x83, 0x02, 0xC0, 0xF1}},
        {"the fewest bytes: address, function, LRC", ":0103FC\r\n", with_crc({0x01, 0x03})},
        {"address 0, function 0", ":000000\r\n", with_crc({0x00, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unwrapped u = unwrap(c.line);
        EXPECT_EQ(u.check, ascii_check::frame);
        EXPECT_EQ(u.rtu, c.rtu);
    }
}

// The verdict bad_lrc is for lines whose form is otherwise right. Form comes first: ":01FF" has a
// correct LRC for its one byte and is still malformed, for want of a function.
TEST(UnwrapFromAscii, LinesThatAreNoFrame)
{
    const std::string nine_bytes = ":0103020102";
    const struct {
        const char* name;
        // In the row with the high bit set, 0xB1 is '1' plus that bit, so a decoder that masked it
        // would find a valid frame. Its literal is split because a \x escape would take the F and
        // B after it as more hex digits.
        std::string line;
        ascii_check check;
    } cases[] = {
        {"LRC one too low", ":010300000001FA\r\n", ascii_check::bad_lrc},
        {"LRC one too high", ":010300000001FC\r\n", ascii_check::bad_lrc},
        {"a data digit changed", ":010300000002FB\r\n", ascii_check::bad_lrc},
        {"LRC in lower case, wrong", ":07030204d21f\r\n", ascii_check::bad_lrc},
        {"an odd count of digits", ":010300000001F\r\n", ascii_check::malformed},
        {"an odd count of digits, LRC right", ":0103000000001FB\r\n", ascii_check::malformed},
        {"a letter past F", ":0103000G0001FB\r\n", ascii_check::malformed},
        {"a space", ":0103 00000001FB\r\n", ascii_check::malformed},
        {"a second colon", ":0103:0000001FB\r\n", ascii_check::malformed},
        {"a non-hex digit in the LRC", ":010300000001FX\r\n", ascii_check::malformed},
        {"a byte with its high bit set", ":01030000000\xB1" "FB\r\n", ascii_check::malformed},
        {"no CR", ":010300000001FB\n", ascii_check::malformed},
        // As many characters as a frame with CR LF: only the CR is wrong.
        {"a digit in place of the CR", ":010300000001FB0\n", ascii_check::malformed},
        {"LF in place of the CR", ":010300000001FB\n\n", ascii_check::malformed},
        {"LF then CR", ":010300000001FB\n\r", ascii_check::malformed},
        {"no LF", ":010300000001FB\r", ascii_check::malformed},
        {"no colon", "010300000001FB\r\n", ascii_check::malformed},
        {"another start character", ";010300000001FB\r\n", ascii_check::malformed},
        {"address and LRC only", ":01FF\r\n", ascii_check::malformed},
        {"an LRC alone", ":00\r\n", ascii_check::malformed},
        {"no digits", ":\r\n", ascii_check::malformed},
        {"CR LF alone", "\r\n", ascii_check::malformed},
        {"nothing", "", ascii_check::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unwrap(c.line).check, c.check);
    }
}

TEST(UnwrapFromAscii, UpTo513CharactersAFrameLongerOnesNone)
{
    // 255 bytes (the longest) and 256, each with a correct LRC.
    const std::string longest = ascii_frame_of(longest_body());
    ASSERT_EQ(longest.size(), 513u);
    const unwrapped u = unwrap(longest);
    EXPECT_EQ(u.check, ascii_check::frame);
    EXPECT_EQ(u.rtu, with_crc(longest_body()));

    bytes too_long = longest_body();
    // One byte more makes 256 with the LRC, so 512 digits and 515 characters. The LRC is right,
    // which leaves the length as the only reason to refuse the line.
    too_long.push_back(0x42);
    const std::string longer = ascii_frame_of(too_long);
    ASSERT_EQ(longer.size(), 515u);
    EXPECT_EQ(unwrap(longer).check, ascii_check::malformed);
    // And far longer.
    const std::string far_longer = ascii_frame_of(bytes(600, 0x30));
    // Here the RTU form would take 602 bytes, past even the guard bytes, so decoding has to stop
    // on length before it gets that far.
    EXPECT_EQ(unwrap(far_longer).check, ascii_check::malformed);
}

TEST(AsciiFrame, RandomFramesComeBackAsTheyWent)
{
    std::mt19937 random(20260519);
    // From an address alone up to the 254 bytes that fill the 256 of an RTU form once the CRC is
    // added.
    std::uniform_int_distribution<int> length_of(1, 254);
    // Drawn as int and narrowed below, since the standard does not allow uniform_int_distribution
    // a character-sized type.
    std::uniform_int_distribution<int> byte_of(0, 255);
    for (int round = 0; round < 2000; ++round) {
        bytes body(static_cast<std::size_t>(length_of(random)));
        for (std::uint8_t& b : body)
            b = static_cast<std::uint8_t>(byte_of(random));
        const bytes rtu = with_crc(body);
        SCOPED_TRACE(testing::PrintToString(rtu));
        const std::string text = wrapped(rtu);
        // ASSERT ends the test at the first mismatch, so one fault is not reported for up to 2000
        // rounds; the trace prints the RTU bytes that caused it.
        ASSERT_EQ(text, ascii_frame_of(body));
        // Every character ':', an upper-case hex digit, or the CR LF at the end.
        for (std::size_t i = 1; i + 2 < text.size(); ++i)
            ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))
                        || (text[i] >= 'A' && text[i] <= 'F'))
                << text;
        if (body.size() < 2) // no function: fewer bytes than a frame has
            continue;
        const unwrapped back = unwrap(text);
        ASSERT_EQ(back.check, ascii_check::frame);
        EXPECT_EQ(back.rtu, rtu);
        // The same frame in lower case must decode alike. The verdict needs no check of its own,
        // as a refused line gives empty bytes.
        EXPECT_EQ(unwrap(lower_case(text)).rtu, rtu);
    }
}
