// Writing JSON, one value at a time, straight to a stream: no document is
// built, so nothing is allocated and no text is too long. Strings are bytes
// as the system gives them (a port path, a device's product name): valid
// UTF-8 goes through, except the characters a terminal would act upon (C1
// controls, U+2028, U+2029, the bidirectional controls), which are written
// as \uXXXX, and every other byte is written as \u00XX of the byte.
#pragma once

#include <cstddef>
#include <cstdio>

struct json_writer {
    std::FILE* out;
    bool first; // no member yet in the object or array being written
};

json_writer json_start(std::FILE* out);

void json_begin_object(json_writer& w);
void json_end_object(json_writer& w);
void json_begin_array(json_writer& w);
void json_end_array(json_writer& w);

// A member's key; its value follows with one of the writers below.
void json_key(json_writer& w, const char* key);

void json_string(json_writer& w, const char* text);
void json_bytes(json_writer& w, const unsigned char* bytes, std::size_t length);
void json_integer(json_writer& w, long long value);
// A number with three decimals (seconds with millisecond resolution).
void json_milli(json_writer& w, long long thousandths);
void json_bool(json_writer& w, bool value);
void json_null(json_writer& w);

// The bytes of a valid UTF-8 sequence that begins at `bytes` (at most
// `length` long), or 0 when it is not one: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t length);
