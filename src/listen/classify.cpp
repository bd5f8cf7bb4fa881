/*
 * Names a run of received bytes by testing it against fixed signatures, then by its share of
 * printable characters. The tests run in a fixed order and the first match wins, so bytes that fit
 * several are named by the earliest. Nothing is kept between calls, and a second function turns
 * the result into wording for display.
 */
#include "listen/classify.h"

#include "modbus/crc16.h"

#include <cstring>

namespace {

bool starts_with(const std::uint8_t* bytes, int count, const char* prefix)
{
    // The length test comes before memcmp, so a run shorter than the prefix is a mismatch and is
    // not read past its end.
    const int length = static_cast<int>(std::strlen(prefix));
    return count >= length && std::memcmp(bytes, prefix, static_cast<std::size_t>(length)) == 0;
}

bool nmea_talker(const std::uint8_t* bytes, int count)
{
    return starts_with(bytes, count, "$GP") || starts_with(bytes, count, "$GN")
           || starts_with(bytes, count, "$GL") || starts_with(bytes, count, "$BD");
}

bool at_prefix(const std::uint8_t* bytes, int count)
{
    return starts_with(bytes, count, "AT") || starts_with(bytes, count, "+C");
}

bool ok_line(const std::uint8_t* bytes, int count)
{
    // OK counts at any offset, but only with a line ending right after it; an OK as the last two
    // bytes held does not match.
    for (int p = 0; p + 3 <= count; ++p)
        if (bytes[p] == 'O' && bytes[p + 1] == 'K'
            && (bytes[p + 2] == '\r' || bytes[p + 2] == '\n'))
            return true;
    return false;
}

bool boot_log_marker(const std::uint8_t* bytes, int count)
{
    for (int p = 0; p + 4 <= count; ++p)
        if (starts_with(bytes + p, 4, "rst:") || starts_with(bytes + p, 4, "ets ")
            || starts_with(bytes + p, 4, "load"))
            return true;
    return false;
}

// Only a frame that starts at byte 0 is looked at: an exception reply of five
// bytes, or a reply whose third byte gives its data length.
bool modbus_reply_frame(const std::uint8_t* bytes, int count)
{
    if (count < 5)
        return false;
    // Address, function, length byte and two CRC bytes surround the data, so a length byte of 4
    // expects 9 bytes. Bytes held beyond the expected length are ignored.
    const int expected = (bytes[1] & 0x80) ? 5 : bytes[2] + 5;
    if (expected > count)
        return false;
    return crc_matches(bytes, expected);
}

bool text_byte(std::uint8_t byte)
{
    return byte == '\t' || byte == '\n' || byte == '\r' || (byte >= 32 && byte <= 126);
}

bool mostly_text(const std::uint8_t* bytes, int count)
{
    int text = 0;
    for (int i = 0; i < count; ++i)
        text += text_byte(bytes[i]) ? 1 : 0;
    // Count must not be 0 here, since it divides. The division truncates: 7 text bytes of 10 give
    // 70 and pass, 9 of 13 give 69 and fail.
    return text * 100 / count >= 70;
}

} // namespace

traffic_kind classify_traffic(const std::uint8_t* bytes, int count)
{
    if (nmea_talker(bytes, count))
        return traffic_kind::nmea_stream;
    if (at_prefix(bytes, count) || ok_line(bytes, count))
        return traffic_kind::at_modem;
    if (boot_log_marker(bytes, count))
        return traffic_kind::esp_boot_log;
    if (modbus_reply_frame(bytes, count))
        return traffic_kind::modbus_master;
    return mostly_text(bytes, count) ? traffic_kind::text_protocol : traffic_kind::binary_data;
}

const char* traffic_label(traffic_kind kind)
{
    switch (kind) {
    case traffic_kind::nmea_stream: return "GPS/NMEA stream";
    case traffic_kind::at_modem: return "AT/LTE modem";
    case traffic_kind::esp_boot_log: return "ESP8266/ESP32 boot log";
    case traffic_kind::modbus_master: return "Modbus master traffic";
    case traffic_kind::text_protocol: return "unknown text protocol";
    case traffic_kind::binary_data: return "unknown binary data";
    }
    return "unknown binary data";
}
