// What the fuzz targets share: the check of an invariant, and an
// independent CRC to check the program's against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken invariant aborts with its text; libFuzzer reports the abort as a
// crash and keeps the input that caused it. Never used while a target has
// standard error redirected.
#define require(condition)                                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition);         \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// CRC-16/MODBUS bit by bit, apart from the program's table, so that a wrong
// table entry shows as a disagreement.
inline unsigned crc16_bitwise(const std::uint8_t* data, int length)
{
    unsigned crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}
