// Text from the user or from a device, made safe to show: it must never
// reach a terminal with control characters in it (an escape sequence in a
// port name or a device's product string could rewrite the screen).
#pragma once

#include <cstddef>

// Writes `text` into `out` (`size` bytes, at least 1) with every byte outside
// printable ASCII, the double quote and the backslash as \xHH (upper-case
// hex), so that it can stand between double quotes. Output that does not fit
// is cut at a whole escape. Returns `out`.
const char* escape_text(const char* text, char* out, std::size_t size);

// The same for `length` bytes that need not end in a zero byte.
const char* escape_bytes(const unsigned char* bytes, std::size_t length, char* out,
                         std::size_t size);
