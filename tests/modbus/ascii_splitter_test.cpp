// Cutting a character stream into Modbus ASCII frames and the characters
// in no frame: the same pieces however the stream is read (a character at
// a time, in random reads, all at once), frames given up for a second ':',
// for their length or for a gap of over a second, and each piece timed by
// the reads and the baud rate. Frames are written out here from the
// standard's definition (support/modbus_frames.h).

#include "modbus/ascii_splitter.h"

#include "support/modbus_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

struct piece_seen {
    bool frame;
    bool lrc_failure;
    std::string text;
    bytes rtu;
    std::int64_t at_us;
    std::int64_t end_us;
};

bool operator==(const piece_seen& a, const piece_seen& b)
{
    return a.frame == b.frame && a.lrc_failure == b.lrc_failure && a.text == b.text;
}

void PrintTo(const piece_seen& p, std::ostream* os)
{
    *os << (p.frame ? "frame " : p.lrc_failure ? "LRC failure " : "no frame ")
        << testing::PrintToString(p.text);
}

piece_seen frame(const std::string& text)
{
    return {true, false, text, {}, 0, 0};
}

piece_seen none(const std::string& text)
{
    return {false, false, text, {}, 0, 0};
}

piece_seen lrc_failure(const std::string& text)
{
    return {false, true, text, {}, 0, 0};
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// The RTU form of a frame's text, read here apart from the unit: its bytes
// less the LRC, and their CRC.
bytes rtu_form_of(const std::string& text)
{
    bytes body;
    for (std::size_t i = 1; i + 2 < text.size(); i += 2)
        body.push_back(static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
    body.pop_back();
    return with_crc(body);
}

const std::string request_1 = ascii_frame_of({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
const std::string reply_7 = ascii_frame_of({0x07, 0x03, 0x02, 0x04, 0xD2});
const std::string nmea = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
                         "$GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";

// One stream through a splitter: every read respects the room the splitter
// gives, every piece is taken after every call, and what the splitter holds
// is watched throughout.
class ascii_stream {
public:
    explicit ascii_stream(int baud) : s_(std::make_unique<ascii_splitter>())
    {
        begin_ascii_splitting(*s_, baud);
    }

    // Reads `text` at `at_us` in one go; it must fit the room.
    void read(const std::string& text, std::int64_t at_us)
    {
        const int room = ascii_splitter_room(*s_);
        ASSERT_LE(static_cast<int>(text.size()), room);
        fed_ += text;
        const bytes chars(text.begin(), text.end());
        split_ascii_bytes(*s_, chars.data(), static_cast<int>(chars.size()), at_us);
        watch_held();
        drain();
    }

    void end()
    {
        end_open_frame(*s_);
        drain();
    }

    int room() const { return ascii_splitter_room(*s_); }
    const ascii_splitter& splitter() const { return *s_; }
    const std::vector<piece_seen>& pieces() const { return seen_; }

    // The pieces as they would be with the whole stream read at once:
    // characters in no frame that follow each other are one piece, unless
    // the later one begins with ':' (a frame given up).
    std::vector<piece_seen> joined_pieces() const
    {
        std::vector<piece_seen> joined;
        for (const piece_seen& p : seen_) {
            const bool joins = !joined.empty() && !joined.back().frame && !p.frame
                               && joined.back().text[0] != ':' && p.text[0] != ':';
            if (!joins) {
                joined.push_back(p);
                continue;
            }
            joined.back().text += p.text;
            joined.back().end_us = p.end_us;
        }
        return joined;
    }

    // Every piece taken so far, end to end.
    std::string covered() const
    {
        std::string all;
        for (const piece_seen& p : seen_)
            all += p.text;
        return all;
    }

    const std::string& fed() const { return fed_; }

private:
    void watch_held()
    {
        const int held = s_->count - s_->taken;
        EXPECT_GE(held, 0);
        EXPECT_LE(s_->count, ascii_splitter_capacity);
        EXPECT_GE(ascii_splitter_room(*s_), 0);
    }

    void drain()
    {
        ascii_piece p;
        while (next_ascii_piece(*s_, p)) {
            watch_held();
            ASSERT_GE(p.length, 1);
            const std::string text(p.bytes, p.bytes + p.length);
            check_piece(p, text);
            seen_.push_back({p.frame, p.lrc_failure, text,
                             p.frame ? bytes(p.rtu, p.rtu + p.rtu_length) : bytes{}, p.at_us,
                             p.end_us});
        }
        watch_held();
        // Once every piece is taken, a frame's worth always fits.
        EXPECT_GE(ascii_splitter_room(*s_), max_ascii_frame);
    }

    static void check_piece(const ascii_piece& p, const std::string& text)
    {
        EXPECT_LE(p.at_us, p.end_us);
        if (p.frame) {
            EXPECT_FALSE(p.lrc_failure);
            EXPECT_LE(p.length, max_ascii_frame);
            EXPECT_EQ(text.front(), ':');
            EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
            EXPECT_EQ(bytes(p.rtu, p.rtu + p.rtu_length), rtu_form_of(text)) << text;
        } else if (text.front() == ':') {
            EXPECT_LE(p.length, max_ascii_frame); // a frame given up
        } else {
            EXPECT_LE(p.length, ascii_splitter_capacity);
        }
    }

    std::unique_ptr<ascii_splitter> s_;
    std::vector<piece_seen> seen_;
    std::string fed_;
};

// At this rate a character takes exactly a millisecond (11 bits), so that
// every character's time can be told from its place in the stream.
constexpr int millisecond_baud = 11000;
constexpr std::int64_t start_us = 1000000000;

std::int64_t time_of_character(std::size_t index)
{
    return start_us + static_cast<std::int64_t>(index + 1) * 1000;
}

// Reads `stream` as it comes off a line at millisecond_baud, in reads of
// the sizes `next_size` gives (cut to the room there is), each read at the
// time its last character came, then ends it.
ascii_stream read_in_pieces(const std::string& stream, const std::function<int()>& next_size)
{
    ascii_stream line(millisecond_baud);
    std::size_t at = 0;
    while (at < stream.size()) {
        int size = std::min(next_size(), line.room());
        size = std::min(size, static_cast<int>(stream.size() - at));
        line.read(stream.substr(at, static_cast<std::size_t>(size)),
                  time_of_character(at + static_cast<std::size_t>(size) - 1));
        at += static_cast<std::size_t>(size);
    }
    line.end();
    return line;
}

struct reading {
    const char* name;
    std::function<int()> next_size;
};

std::vector<reading> readings()
{
    auto random = std::make_shared<std::mt19937>(4711);
    return {
        {"a character at a time", [] { return 1; }},
        {"random reads up to 64", [random] { return 1 + static_cast<int>((*random)() % 64); }},
        {"random reads up to 2000", [random] { return 1 + static_cast<int>((*random)() % 2000); }},
        {"all at once", [] { return 1 << 30; }},
    };
}

// The pieces of `stream` read every way, with their times.
void expect_pieces(const std::string& stream, const std::vector<piece_seen>& expected)
{
    for (const reading& r : readings()) {
        SCOPED_TRACE(r.name);
        const ascii_stream line = read_in_pieces(stream, r.next_size);
        EXPECT_EQ(line.covered(), stream);
        const std::vector<piece_seen> got = line.joined_pieces();
        EXPECT_EQ(got, expected);
        std::size_t at = 0;
        for (const piece_seen& p : got) {
            EXPECT_EQ(p.at_us, time_of_character(at)) << testing::PrintToString(p);
            at += p.text.size();
            EXPECT_EQ(p.end_us, time_of_character(at - 1)) << testing::PrintToString(p);
        }
    }
}

std::string repeated(char c, std::size_t count)
{
    return std::string(count, c);
}

} // namespace

TEST(AsciiSplitter, FramesAndTheCharactersBetweenThemReadAnyWay)
{
    const std::string too_long = ascii_frame_of(bytes(255, 0x5A)); // 515 characters
    const std::string longest = ascii_frame_of(bytes(254, 0xA5));  // 513
    const struct {
        const char* name;
        std::string stream;
        std::vector<piece_seen> pieces;
    } cases[] = {
        {"one frame", request_1, {frame(request_1)}},
        {"frames back to back",
         request_1 + reply_7 + request_1,
         {frame(request_1), frame(reply_7), frame(request_1)}},
        {"a frame in lower case", ":07030204d21e\r\n", {frame(":07030204d21e\r\n")}},
        {"stray characters before the ':'",
         std::string("xy\0\xff\r\n", 6) + reply_7,
         {none(std::string("xy\0\xff\r\n", 6)), frame(reply_7)}},
        {"characters after the frame", reply_7 + "\r\n~", {frame(reply_7), none("\r\n~")}},
        {"a ':' in the middle of a frame begins it afresh",
         ":0103" + reply_7,
         {none(":0103"), frame(reply_7)}},
        {"two ':' in a row", "::" + reply_7, {none(":"), none(":"), frame(reply_7)}},
        {"LF without CR", ":07030204D21E\n" + reply_7, {none(":07030204D21E\n"), frame(reply_7)}},
        {"CR without LF", ":07030204D21E\r" + reply_7, {none(":07030204D21E\r"), frame(reply_7)}},
        {"a character in place of the CR", ":07030204D21EX\n" + reply_7,
         {none(":07030204D21EX\n"), frame(reply_7)}},
        {"CR, then not LF", ":07030204D21E\rX\n" + reply_7,
         {none(":07030204D21E\rX\n"), frame(reply_7)}},
        {"an LRC that does not add up",
         ":07030204D21F\r\n" + reply_7,
         {lrc_failure(":07030204D21F\r\n"), frame(reply_7)}},
        {"an odd count of digits", ":07030204D21\r\n" + reply_7,
         {none(":07030204D21\r\n"), frame(reply_7)}},
        {"too few bytes", ":01FF\r\n" + reply_7, {none(":01FF\r\n"), frame(reply_7)}},
        {"the longest frame", longest + reply_7, {frame(longest), frame(reply_7)}},
        {"a frame longer than the longest is given up at 513 characters",
         too_long + reply_7,
         {none(too_long.substr(0, 513)), none(too_long.substr(513)), frame(reply_7)}},
        {"a frame left open at the end", reply_7 + ":0103", {frame(reply_7), none(":0103")}},
        {"NMEA sentences", nmea + reply_7, {none(nmea), frame(reply_7)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_pieces(c.stream, c.pieces);
    }
}

TEST(AsciiSplitter, ALineOf10000CharactersIsNoFrameAndNeverOverfillsTheSplitter)
{
    const std::string line = ":" + repeated('A', 9997) + "\r\n";
    ASSERT_EQ(line.size(), 10000u);
    expect_pieces(line + reply_7,
                  {none(line.substr(0, 513)), none(line.substr(513)), frame(reply_7)});
    // Without a ':' at all, none of it is held longer than a read.
    const std::string text = repeated('7', 10000);
    expect_pieces(text + reply_7, {none(text), frame(reply_7)});
}

TEST(AsciiSplitter, TextThatIsNoModbusGivesNoFrame)
{
    std::mt19937 random(1234);
    // Printable characters, ':' among them, in lines of up to 100.
    std::string text;
    while (text.size() < 20000) {
        const std::size_t line = 1 + random() % 100;
        for (std::size_t i = 0; i < line; ++i)
            text += static_cast<char>(0x20 + random() % 95);
        text += "\r\n";
    }
    for (const std::string& stream : {text, nmea + nmea + nmea}) {
        for (const reading& r : readings()) {
            SCOPED_TRACE(r.name);
            const ascii_stream line = read_in_pieces(stream, r.next_size);
            EXPECT_EQ(line.covered(), stream);
            for (const piece_seen& p : line.pieces())
                EXPECT_FALSE(p.frame) << testing::PrintToString(p);
        }
    }
}

TEST(AsciiSplitter, APieceIsTimedByItsReadsAndTheBaudRate)
{
    constexpr int baud = 9600;
    // A character at 9600 baud, 11 bits: 1145.83 microseconds.
    const auto characters = [](int count) { return std::int64_t{count} * 11 * 1000000 / baud; };
    const std::int64_t t = 5000000;

    {
        SCOPED_TRACE("one read: the last character came at the read, the first 16 before it");
        ascii_stream line(baud);
        line.read(request_1, t);
        ASSERT_EQ(line.pieces().size(), 1u);
        EXPECT_EQ(line.pieces()[0].at_us, t - characters(16));
        EXPECT_EQ(line.pieces()[0].end_us, t);
    }
    {
        SCOPED_TRACE("two reads: from the first read's ':' to the second read");
        ascii_stream line(baud);
        line.read(request_1.substr(0, 5), t);
        line.read(request_1.substr(5), t + 20000);
        ASSERT_EQ(line.pieces().size(), 1u);
        EXPECT_TRUE(line.pieces()[0].frame);
        EXPECT_EQ(line.pieces()[0].at_us, t - characters(4));
        EXPECT_EQ(line.pieces()[0].end_us, t + 20000);
    }
    {
        SCOPED_TRACE("characters read soon after others came no earlier than those");
        ascii_stream line(baud);
        line.read("xx", t);
        line.read(request_1, t + 1);
        ASSERT_EQ(line.pieces().size(), 2u);
        EXPECT_EQ(line.pieces()[0].at_us, t - characters(1));
        EXPECT_EQ(line.pieces()[0].end_us, t);
        EXPECT_EQ(line.pieces()[1].at_us, t);
        EXPECT_EQ(line.pieces()[1].end_us, t + 1);
    }
}

TEST(AsciiSplitter, AGapOfOverASecondInsideAFrameGivesItUp)
{
    constexpr int baud = 9600;
    // The last twelve characters of the request take 13.75 ms at 9600 baud.
    const std::int64_t rest_on_wire = 12 * 11 * 1000000 / baud;
    const std::int64_t t = 7000000;
    const std::string head = request_1.substr(0, 5);
    const std::string rest = request_1.substr(5);
    {
        SCOPED_TRACE("a second exactly: still the frame");
        ascii_stream line(baud);
        line.read(head, t);
        line.read(rest, t + 1000000 + rest_on_wire);
        EXPECT_EQ(line.pieces(), std::vector<piece_seen>{frame(request_1)});
    }
    {
        SCOPED_TRACE("a microsecond more: no frame, neither before the gap nor after it");
        ascii_stream line(baud);
        line.read(head, t);
        line.read(rest, t + 1000001 + rest_on_wire);
        EXPECT_EQ(line.pieces(), (std::vector<piece_seen>{none(head), none(rest)}));
        // The frame after them is whole.
        line.read(reply_7, t + 3000000);
        EXPECT_EQ(line.pieces().back(), frame(reply_7));
    }
    {
        SCOPED_TRACE("a gap between frames, or before one, is no matter");
        ascii_stream line(baud);
        line.read("noise", t);
        line.read(request_1, t + 5000000);
        line.read(reply_7, t + 10000000);
        EXPECT_EQ(line.pieces(),
                  (std::vector<piece_seen>{none("noise"), frame(request_1), frame(reply_7)}));
    }
}

TEST(AsciiSplitter, TheFrameStillOpenItsStartItsGapAndItsEnd)
{
    constexpr int baud = 9600;
    const auto characters = [](int count) { return std::int64_t{count} * 11 * 1000000 / baud; };
    const std::int64_t t = 9000000;
    ascii_stream line(baud);
    EXPECT_EQ(open_frame_began_us(line.splitter()), 0);
    EXPECT_EQ(open_frame_gap_end_us(line.splitter()), 0);

    line.read("abc", t);
    EXPECT_EQ(open_frame_began_us(line.splitter()), 0); // no frame begun
    EXPECT_EQ(open_frame_gap_end_us(line.splitter()), 0);

    line.read("de:01", t + 10000);
    EXPECT_EQ(open_frame_began_us(line.splitter()), t + 10000 - characters(2));
    EXPECT_EQ(open_frame_gap_end_us(line.splitter()), t + 10000 + 1000000);

    line.read("03", t + 20000); // the gap counts from the last character
    EXPECT_EQ(open_frame_began_us(line.splitter()), t + 10000 - characters(2));
    EXPECT_EQ(open_frame_gap_end_us(line.splitter()), t + 20000 + 1000000);

    // Its gap passed, or the wait ended: it is no frame.
    line.end();
    EXPECT_EQ(line.pieces(), (std::vector<piece_seen>{none("abc"), none("de"), none(":0103")}));
    EXPECT_EQ(open_frame_began_us(line.splitter()), 0);
    EXPECT_EQ(open_frame_gap_end_us(line.splitter()), 0);

    // Ending with nothing open gives nothing; a frame that follows is whole.
    line.end();
    EXPECT_EQ(line.pieces().size(), 3u);
    line.read(request_1, t + 3000000);
    EXPECT_EQ(open_frame_began_us(line.splitter()), 0); // whole, and taken
    EXPECT_EQ(line.pieces().back(), frame(request_1));
    line.read(reply_7.substr(0, 3), t + 4000000);
    EXPECT_NE(open_frame_began_us(line.splitter()), 0);
    line.read(reply_7.substr(3), t + 4100000);
    EXPECT_EQ(line.pieces().back(), frame(reply_7));
}
