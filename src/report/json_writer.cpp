#include "report/json_writer.h"

#include <cstdint>
#include <cstring>

namespace {

// Before a value: the comma that separates it from the one before, unless
// it follows its key.
void separate(json_writer& w)
{
    if (!w.first)
        std::fputc(',', w.out);
    w.first = false;
}

// The code point of a valid UTF-8 sequence of `size` bytes.
std::uint32_t code_point_of(const unsigned char* bytes, std::size_t size)
{
    if (size == 1)
        return bytes[0];
    std::uint32_t value = bytes[0] & (0x7Fu >> size);
    for (std::size_t i = 1; i < size; ++i)
        value = value << 6 | (bytes[i] & 0x3Fu);
    return value;
}

// Characters that a terminal or a viewer acts upon instead of showing them:
// the C1 controls (U+009B is a CSI, as ESC [ is), the line and paragraph
// separators, and the bidirectional controls, which reorder what is shown
// around them. JSON allows them raw; `cat` of the stream must not run them.
bool acted_upon(std::uint32_t code_point)
{
    return (code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x061C
           || code_point == 0x200E || code_point == 0x200F
           || (code_point >= 0x2028 && code_point <= 0x202E)
           || (code_point >= 0x2066 && code_point <= 0x2069);
}

void write_escaped(std::FILE* out, const unsigned char* bytes, std::size_t length)
{
    std::fputc('"', out);
    for (std::size_t i = 0; i < length;) {
        const unsigned char byte = bytes[i];
        switch (byte) {
        case '"':
            std::fputs("\\\"", out);
            ++i;
            continue;
        case '\\':
            std::fputs("\\\\", out);
            ++i;
            continue;
        case '\n':
            std::fputs("\\n", out);
            ++i;
            continue;
        case '\r':
            std::fputs("\\r", out);
            ++i;
            continue;
        case '\t':
            std::fputs("\\t", out);
            ++i;
            continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            std::fprintf(out, "\\u%04X", byte);
            ++i;
            continue;
        }
        const std::size_t sequence = utf8_sequence_length(bytes + i, length - i);
        if (sequence == 0) {
            std::fprintf(out, "\\u%04X", byte); // not UTF-8: the byte itself
            ++i;
            continue;
        }
        const std::uint32_t code_point = code_point_of(bytes + i, sequence);
        if (acted_upon(code_point)) // all of them below U+10000: one escape
            std::fprintf(out, "\\u%04X", static_cast<unsigned>(code_point));
        else
            std::fwrite(bytes + i, 1, sequence, out);
        i += sequence;
    }
    std::fputc('"', out);
}

bool continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

} // namespace

std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t length)
{
    const unsigned char lead = bytes[0];
    if (lead < 0x80)
        return 1;
    std::size_t size;
    unsigned low = 0x80;  // bounds of the second byte: they rule out overlong
    unsigned high = 0xBF; // forms, surrogates and code points past U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (length < size || bytes[1] < low || bytes[1] > high)
        return 0;
    for (std::size_t i = 2; i < size; ++i)
        if (!continuation(bytes[i]))
            return 0;
    return size;
}

json_writer json_start(std::FILE* out)
{
    return json_writer{out, true};
}

void json_begin_object(json_writer& w)
{
    separate(w);
    std::fputc('{', w.out);
    w.first = true;
}

void json_end_object(json_writer& w)
{
    std::fputc('}', w.out);
    w.first = false;
}

void json_begin_array(json_writer& w)
{
    separate(w);
    std::fputc('[', w.out);
    w.first = true;
}

void json_end_array(json_writer& w)
{
    std::fputc(']', w.out);
    w.first = false;
}

void json_key(json_writer& w, const char* key)
{
    separate(w);
    write_escaped(w.out, reinterpret_cast<const unsigned char*>(key), std::strlen(key));
    std::fputc(':', w.out);
    w.first = true; // the value takes no comma
}

void json_string(json_writer& w, const char* text)
{
    json_bytes(w, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

void json_bytes(json_writer& w, const unsigned char* bytes, std::size_t length)
{
    separate(w);
    write_escaped(w.out, bytes, length);
}

void json_integer(json_writer& w, long long value)
{
    separate(w);
    std::fprintf(w.out, "%lld", value);
}

void json_milli(json_writer& w, long long thousandths)
{
    separate(w);
    const char* sign = thousandths < 0 ? "-" : "";
    const unsigned long long magnitude = thousandths < 0
                                             ? 0ULL - static_cast<unsigned long long>(thousandths)
                                             : static_cast<unsigned long long>(thousandths);
    std::fprintf(w.out, "%s%llu.%03llu", sign, magnitude / 1000, magnitude % 1000);
}

void json_bool(json_writer& w, bool value)
{
    separate(w);
    std::fputs(value ? "true" : "false", w.out);
}

void json_null(json_writer& w)
{
    separate(w);
    std::fputs("null", w.out);
}
