// Fuzzes the naming of the traffic heard on a busy line (classify_traffic).
//
// The bytes (the first 256 of the input, as the listener keeps no more) sit
// in a heap block of exactly their size, so that reading past the count is
// an AddressSanitizer report. The kind is checked against a plain second
// reading of the six rules, written here from their description, and the
// result must not change between two calls.
#include "listen/classify.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int listen_capacity = 256;

bool at(const std::uint8_t* b, int count, int p, const char* text)
{
    const int n = static_cast<int>(std::strlen(text));
    if (p + n > count)
        return false;
    for (int i = 0; i < n; ++i)
        if (b[p + i] != static_cast<std::uint8_t>(text[i]))
            return false;
    return true;
}

traffic_kind by_the_rules(const std::uint8_t* b, int count)
{
    // 1: an NMEA talker at the start.
    for (const char* talker : {"$GP", "$GN", "$GL", "$BD"})
        if (at(b, count, 0, talker))
            return traffic_kind::nmea_stream;
    // 2: an AT command or a +C answer at the start; 3: "OK" ending a line.
    if (at(b, count, 0, "AT") || at(b, count, 0, "+C"))
        return traffic_kind::at_modem;
    for (int p = 0; p + 3 <= count; ++p)
        if (at(b, count, p, "OK\r") || at(b, count, p, "OK\n"))
            return traffic_kind::at_modem;
    // 4: a boot-log marker anywhere.
    for (int p = 0; p + 4 <= count; ++p)
        if (at(b, count, p, "rst:") || at(b, count, p, "ets ") || at(b, count, p, "load"))
            return traffic_kind::esp_boot_log;
    // 5: a Modbus reply or exception reply with a good CRC from byte 0.
    if (count >= 5) {
        const int expected = (b[1] & 0x80) ? 5 : b[2] + 5;
        if (expected <= count
            && crc16_bitwise(b, expected - 2)
                   == (static_cast<unsigned>(b[expected - 2])
                       | static_cast<unsigned>(b[expected - 1]) << 8))
            return traffic_kind::modbus_master;
    }
    // 6: at least 70 % text bytes (TAB, LF, CR, 32..126).
    int text = 0;
    for (int i = 0; i < count; ++i)
        if (b[i] == 9 || b[i] == 10 || b[i] == 13 || (b[i] >= 32 && b[i] <= 126))
            ++text;
    return 100 * text >= 70 * count ? traffic_kind::text_protocol : traffic_kind::binary_data;
}

const char* expected_label(traffic_kind kind)
{
    switch (kind) {
    case traffic_kind::nmea_stream: return "GPS/NMEA stream";
    case traffic_kind::at_modem: return "AT/LTE modem";
    case traffic_kind::esp_boot_log: return "ESP8266/ESP32 boot log";
    case traffic_kind::modbus_master: return "Modbus master traffic";
    case traffic_kind::text_protocol: return "unknown text protocol";
    case traffic_kind::binary_data: return "unknown binary data";
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int count = size > listen_capacity ? listen_capacity : static_cast<int>(size);
    const std::unique_ptr<std::uint8_t[]> heard(new std::uint8_t[static_cast<std::size_t>(count)]);
    std::memcpy(heard.get(), data, static_cast<std::size_t>(count));

    const traffic_kind kind = classify_traffic(heard.get(), count);
    const char* label = expected_label(kind);
    require(label != nullptr); // one of the six kinds
    require(std::strcmp(traffic_label(kind), label) == 0);
    require(kind == by_the_rules(heard.get(), count));
    require(classify_traffic(heard.get(), count) == kind);
    // The input itself was not touched.
    require(std::memcmp(heard.get(), data, static_cast<std::size_t>(count)) == 0);
    return 0;
}
