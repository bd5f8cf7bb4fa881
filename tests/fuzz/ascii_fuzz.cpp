// Fuzzes the Modbus ASCII side of a reply wait: the characters that came
// back for a request, read in pieces at some baud rate with silences
// between the reads, cut into frames (ascii_splitter), each frame's RTU
// form handed to the collector (take_frame), to the decision of what was
// answered.
//
// Input: the probed address, the register count, a byte whose low bit picks
// function 4 over 3, whose next bit puts the request's own echo before the
// rest and whose upper bits give the largest read (1 to 64 characters), a
// byte whose low two bits pick the baud rate and whose upper six say which
// reads (by their number, modulo 6) come after a silence of more than a
// second; then the characters that came. Every read sits in a heap block
// of exactly its size, so that a read of a character that did not arrive is
// an AddressSanitizer report.
//
// Invariants. The splitter never holds more than its capacity, and once
// every piece is taken a frame's worth fits. Its pieces cover the input in
// order, each character once. A frame is at most 513 characters, from ':'
// to CR LF, of no silence of over a second; its RTU form is its digits'
// bytes less the LRC (which adds up) with a correct CRC, and wrapped again
// it is the same characters up to the case of the hex digits. A frame given
// up is at most 513 characters too; characters in no frame at most the
// capacity; a line from ':' to LF that is no frame is none by the
// standard's definition either, and is said to fail its LRC exactly when
// only its LRC is wrong. The collector takes as the reply only a whole
// frame from the probed address with the function's layout that is not the
// request itself, and takes such a frame at once while it has room.
#include "modbus/ascii_splitter.h"
#include "modbus/reply_collector.h"
#include "modbus/rtu_timing.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int within(std::uint8_t byte, int low, int high)
{
    if (byte >= low && byte <= high)
        return byte;
    return low + byte % (high - low + 1);
}

constexpr int bauds[] = {1200, 9600, 19200, 115200};

std::vector<std::uint8_t> request_for(int address, std::uint8_t function, int count)
{
    std::vector<std::uint8_t> request = {
        static_cast<std::uint8_t>(address), function, 0, 0, 0, static_cast<std::uint8_t>(count)};
    const unsigned crc = crc16_bitwise(request.data(), 6);
    request.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    request.push_back(static_cast<std::uint8_t>(crc >> 8));
    return request;
}

int hex_value(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// ':' + bytes as upper-case hex + their LRC + CR LF, by the standard.
std::vector<std::uint8_t> ascii_of(const std::uint8_t* bytes, int length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::vector<std::uint8_t> text = {':'};
    unsigned sum = 0;
    const auto put = [&](unsigned value) {
        text.push_back(static_cast<std::uint8_t>(digits[value >> 4 & 0x0F]));
        text.push_back(static_cast<std::uint8_t>(digits[value & 0x0F]));
    };
    for (int i = 0; i < length; ++i) {
        put(bytes[i]);
        sum += bytes[i];
    }
    put((0x100 - (sum & 0xFF)) & 0xFF);
    text.push_back('\r');
    text.push_back('\n');
    return text;
}

enum class line_kind { frame, bad_lrc, malformed };

// What the standard makes of a line from ':' to LF: the bytes its digits
// give, and whether they form a frame (address, function and LRC at least,
// 255 bytes at most, CR before the LF, the LRC adding up).
line_kind judge_line(const std::uint8_t* line, int length, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    if (length < 3 || line[0] != ':' || line[length - 2] != '\r' || line[length - 1] != '\n')
        return line_kind::malformed;
    const int digits = length - 3;
    if (digits % 2 != 0 || digits / 2 < 3 || digits / 2 > 255)
        return line_kind::malformed;
    unsigned sum = 0;
    for (int i = 1; i + 1 < length - 2; i += 2) {
        const int high = hex_value(line[i]);
        const int low = hex_value(line[i + 1]);
        if (high < 0 || low < 0)
            return line_kind::malformed;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        sum += bytes.back();
    }
    return (sum & 0xFF) == 0 ? line_kind::frame : line_kind::bad_lrc;
}

std::uint8_t upper(std::uint8_t c)
{
    return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// Whether the collector must take `frame` (RTU form) as the reply to
// `request`: from the probed address, of the function's layout (a byte
// count and that many bytes, or an exception), within a buffer, and not the
// request itself.
bool exact_reply(const std::vector<std::uint8_t>& request, const std::uint8_t* frame, int length)
{
    if (frame[0] != request[0])
        return false;
    if (length == static_cast<int>(request.size())
        && std::memcmp(frame, request.data(), request.size()) == 0)
        return false;
    if (frame[1] == (request[1] | 0x80))
        return length == 5;
    return frame[1] == request[1] && length >= 3 && length == frame[2] + 5
           && length <= static_cast<int>(reply_capacity);
}

struct wait_state {
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> line; // every character, in order
    std::vector<bool> after_silence; // the character began a read after a silence
    std::size_t covered = 0;         // characters given as pieces
    std::int64_t last_read_us = 0;
    std::int64_t last_piece_end_us = 0;
    reply_collector collector;
    int frames_handed = 0;
    std::vector<std::uint8_t> last_frame; // RTU form of the last frame handed
};

void check_held(const ascii_splitter& s)
{
    require(s.count >= 0 && s.count <= ascii_splitter_capacity);
    require(s.taken >= 0 && s.taken <= s.count);
    require(ascii_splitter_room(s) >= 0 && ascii_splitter_room(s) <= ascii_splitter_capacity);
}

void check_frame_piece(const ascii_piece& piece)
{
    require(!piece.lrc_failure);
    require(piece.length <= max_ascii_frame);
    std::vector<std::uint8_t> bytes;
    require(judge_line(piece.bytes, piece.length, bytes) == line_kind::frame);
    // The RTU form: the bytes less the LRC, and their CRC.
    const int body = static_cast<int>(bytes.size()) - 1;
    require(piece.rtu_length == body + 2);
    require(std::memcmp(piece.rtu, bytes.data(), static_cast<std::size_t>(body)) == 0);
    const unsigned crc = crc16_bitwise(piece.rtu, body);
    require(piece.rtu[body] == (crc & 0xFF) && piece.rtu[body + 1] == (crc >> 8));
    // Wrapped again: the same characters, but for the case of the digits.
    std::uint8_t again[max_ascii_frame];
    require(ascii_length_of(piece.rtu_length) == piece.length);
    require(wrap_in_ascii(piece.rtu, piece.rtu_length, again) == piece.length);
    for (int i = 0; i < piece.length; ++i)
        require(again[i] == upper(piece.bytes[i]));
    const std::vector<std::uint8_t> independent = ascii_of(piece.rtu, body);
    require(std::memcmp(again, independent.data(), independent.size()) == 0);
}

void check_other_piece(const ascii_piece& piece)
{
    require(piece.rtu == nullptr || piece.rtu_length == 0);
    if (piece.bytes[0] != ':') {
        require(!piece.lrc_failure);
        require(piece.length <= ascii_splitter_capacity);
        // Characters outside frames end before a ':' that may begin one.
        for (int i = 1; i < piece.length; ++i)
            require(piece.bytes[i] != ':');
        return;
    }
    require(piece.length <= max_ascii_frame);
    for (int i = 1; i < piece.length; ++i)
        require(piece.bytes[i] != ':');
    if (piece.bytes[piece.length - 1] == '\n') {
        // A whole line: no frame by the standard's definition either.
        std::vector<std::uint8_t> bytes;
        const line_kind kind = judge_line(piece.bytes, piece.length, bytes);
        require(kind != line_kind::frame);
        require(piece.lrc_failure == (kind == line_kind::bad_lrc));
        return;
    }
    require(!piece.lrc_failure);
    // Given up at the longest frame's length, at a silence, or at the end.
    for (int i = 1; i < piece.length - 1; ++i)
        require(piece.bytes[i] != '\n');
}

// Hands a frame to the collector and checks its decision.
void hand_over(wait_state& w, const ascii_piece& piece, std::int64_t now_us)
{
    reply_collector& c = w.collector;
    if (c.state == reply_state::complete || c.state == reply_state::overflowing)
        return;
    const int received_before = c.received;
    const bool must_take = exact_reply(w.request, piece.rtu, piece.rtu_length)
                           && received_before < static_cast<int>(reply_capacity);
    const reply_state state = take_frame(c, piece.rtu, piece.rtu_length, now_us);
    require(state == c.state);
    require(state != reply_state::held_back);
    ++w.frames_handed;
    w.last_frame.assign(piece.rtu, piece.rtu + piece.rtu_length);
    if (must_take)
        require(state == reply_state::complete);
    if (state == reply_state::complete) {
        require(exact_reply(w.request, piece.rtu, piece.rtu_length));
        require(c.reply_length == piece.rtu_length);
        require(std::memcmp(c.held + c.reply_start, piece.rtu,
                            static_cast<std::size_t>(piece.rtu_length))
                == 0);
    }
    if (state == reply_state::overflowing)
        require(c.received >= static_cast<int>(reply_capacity));
    require(c.received <= 2 * static_cast<int>(reply_capacity));
}

void take_pieces(wait_state& w, ascii_splitter& s)
{
    ascii_piece piece;
    while (next_ascii_piece(s, piece)) {
        check_held(s);
        require(piece.length >= 1);
        require(w.covered + static_cast<std::size_t>(piece.length) <= w.line.size());
        require(std::memcmp(piece.bytes, w.line.data() + w.covered,
                            static_cast<std::size_t>(piece.length))
                == 0);
        require(piece.at_us <= piece.end_us && piece.end_us <= w.last_read_us);
        require(piece.at_us >= w.last_piece_end_us);
        if (piece.frame) {
            check_frame_piece(piece);
            // No silence of over a second inside a frame.
            for (int i = 1; i < piece.length; ++i)
                require(!w.after_silence[w.covered + static_cast<std::size_t>(i)]);
            hand_over(w, piece, w.last_read_us);
        } else {
            check_other_piece(piece);
        }
        w.covered += static_cast<std::size_t>(piece.length);
        w.last_piece_end_us = piece.end_us;
    }
    check_held(s);
    require(ascii_splitter_room(s) >= max_ascii_frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const int address = within(data[0], 1, 247);
    const int count = within(data[1], 1, max_register_count);
    const std::uint8_t function = (data[2] & 1) ? 4 : 3;
    const bool echo_first = (data[2] & 2) != 0;
    const int largest_read = 1 + (data[2] >> 2);
    const int baud = bauds[data[3] & 3];
    const unsigned silences = data[3] >> 2;

    wait_state w;
    w.request = request_for(address, function, count);
    if (echo_first)
        w.line = ascii_of(w.request.data(), 6);
    w.line.insert(w.line.end(), data + 4, data + size);
    w.after_silence.assign(w.line.size(), false);

    begin_collecting(w.collector, w.request.data(), static_cast<int>(w.request.size()));
    const auto s = std::make_unique<ascii_splitter>();
    begin_ascii_splitting(*s, baud);
    std::size_t read = 0;
    std::int64_t now_us = 1000000;
    for (int reads = 0; read < w.line.size(); ++reads) {
        int piece = largest_read < ascii_splitter_room(*s) ? largest_read : ascii_splitter_room(*s);
        require(piece > 0);
        if (static_cast<std::size_t>(piece) > w.line.size() - read)
            piece = static_cast<int>(w.line.size() - read);
        // The line is busy for the characters' time on the wire, then
        // silent for a moment, or for more than a second.
        const bool silence = (silences >> (reads % 6) & 1) != 0;
        now_us += characters_us(baud, piece) + (silence ? 1500000 : 300);
        if (silence && read > 0)
            w.after_silence[read] = true;
        const std::unique_ptr<std::uint8_t[]> delivery(new std::uint8_t[piece]);
        std::memcpy(delivery.get(), w.line.data() + read, static_cast<std::size_t>(piece));
        split_ascii_bytes(*s, delivery.get(), piece, now_us);
        w.last_read_us = now_us;
        read += static_cast<std::size_t>(piece);
        check_held(*s);
        take_pieces(w, *s);
    }
    // The wait ends: a frame still open is none.
    end_open_frame(*s);
    take_pieces(w, *s);
    require(w.covered == w.line.size());
    require(open_frame_began_us(*s) == 0);

    exchange_result result;
    std::memset(&result, 0xA5, sizeof result);
    finish_collecting(w.collector, result);
    const bool accepted = result.outcome == exchange_outcome::answered
                          || result.outcome == exchange_outcome::exception_reply;
    require(accepted == (w.collector.state == reply_state::complete));
    if (!accepted) {
        require(result.value_count == 0);
        return 0;
    }
    const std::uint8_t* frame = w.last_frame.data();
    if (result.outcome == exchange_outcome::exception_reply) {
        require(frame[1] == (function | 0x80) && result.exception_code == frame[2]);
        return 0;
    }
    const int carried = frame[2] / 2;
    require(result.value_count == (carried < count ? carried : count));
    for (int i = 0; i < result.value_count; ++i)
        require(result.values[i] == (frame[3 + 2 * i] << 8 | frame[4 + 2 * i]));
    return 0;
}
