/*
 * Builds the copy piece by piece, one or four characters for each byte; the string form only
 * measures its text and delegates.
 */
#include "common/escape.h"

#include <cstdio>
#include <cstring>

const char* escape_bytes(const unsigned char* bytes, std::size_t length, char* out,
                         std::size_t size)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char piece[5];
        const unsigned char byte = bytes[i];
        if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\')
            std::snprintf(piece, sizeof piece, "\\x%02X", byte);
        else
            std::snprintf(piece, sizeof piece, "%c", byte);
        const std::size_t piece_length = std::strlen(piece);
        // The 1 is the closing zero byte: with `size` 8 and `used` 4, an escape needs 9, so
        // nothing of it is written.
        if (used + piece_length + 1 > size)
            break;
        std::memcpy(out + used, piece, piece_length);
        used += piece_length;
    }
    out[used] = '\0';
    return out;
}

const char* escape_text(const char* text, char* out, std::size_t size)
{
    // Unsigned, so that 0xC3 is 195, never negative, and gives two hex digits.
    return escape_bytes(reinterpret_cast<const unsigned char*>(text), std::strlen(text), out, size);
}
