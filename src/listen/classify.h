// Naming the traffic heard on a line: pure, over the bytes held.
#pragma once

#include <cstdint>

enum class traffic_kind {
    nmea_stream,
    at_modem,
    esp_boot_log,
    modbus_master,
    text_protocol,
    binary_data,
};

// The first rule that matches decides: NMEA talker, AT prefix, OK line,
// boot-log marker, Modbus reply frame at byte 0, then the share of text.
// `count` is 1 to 256.
traffic_kind classify_traffic(const std::uint8_t* bytes, int count);

const char* traffic_label(traffic_kind kind);
