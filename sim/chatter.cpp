/*
 * Makes up the traffic of foreign devices, one unit for each call of next(), which picks the
 * generator by kind_ and then moves step_ on. The generators share two pieces of state: rng_, from
 * which they draw their values, and step_, the number of units made so far, which gives clocks,
 * counters and fixed sequences their place. Text and binary units also pass through the filters at
 * the top, plain_text_line() and starts_with_modbus_frame(), so that a listener does not take them
 * for another kind.
 */
#include "chatter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace sim {
namespace {

Bytes line_bytes(std::string_view text)
{
    Bytes bytes(text.begin(), text.end());
    bytes.push_back('\r');
    bytes.push_back('\n');
    return bytes;
}

// Formats into a fixed buffer. snprintf returns the length the whole text would have had, so the
// result is capped at 159 characters and a longer text is cut, not read past the buffer. A
// formatting error gives an empty string. Strings must come in as c_str(), since the arguments go
// through C varargs.
template <typename... Args> std::string format(const char* pattern, Args... args)
{
    char buffer[160];
    const int n = std::snprintf(buffer, sizeof buffer, pattern, args...);
    return std::string(
        buffer, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// Tries the needle at each offset, ignoring case. The size check comes first because the loop
// counts on the needle fitting; an empty needle matches at once. The casts matter: tolower is
// undefined for a negative char.
bool contains_folded(std::string_view text, std::string_view needle)
{
    if (needle.size() > text.size())
        return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < needle.size() && same; ++k)
            same = std::tolower(static_cast<unsigned char>(text[i + k]))
                   == std::tolower(static_cast<unsigned char>(needle[k]));
        if (same)
            return true;
    }
    return false;
}

} // namespace

// Ignores case and looks for the first group anywhere in the line, so even a word such as
// "Payload" or "packets " rules it out. The second group counts only as the first two characters.
// Two of the tells include a line end, so pass the line with its CR LF.
bool plain_text_line(std::string_view line)
{
    for (std::string_view bad : {"rst:", "ets ", "load", "OK\r", "OK\n"})
        if (contains_folded(line, bad))
            return false;
    for (std::string_view start : {"$G", "AT", "+C"})
        if (line.size() >= 2 && contains_folded(line.substr(0, 2), start))
            return false;
    return true;
}

bool starts_with_modbus_frame(const Bytes& bytes)
{
    // Four bytes are the shortest frame: address, function and two CRC bytes.
    for (std::size_t n = 4; n <= bytes.size(); ++n)
        if (crc_matches(std::span(bytes).first(n)))
            return true;
    return false;
}

// The seed fixes the generator's sequence, so a run can be repeated with the same kind and seed.
Chatter::Chatter(ChatterKind kind, std::uint32_t seed) : kind_(kind), rng_(seed) {}

Bytes Chatter::next()
{
    Bytes unit;
    switch (kind_) {
    case ChatterKind::nmea: unit = nmea(); break;
    case ChatterKind::at: unit = at(); break;
    case ChatterKind::esp: unit = esp(); break;
    case ChatterKind::modbus: unit = modbus(); break;
    case ChatterKind::text: unit = text(); break;
    case ChatterKind::binary: unit = binary(); break;
    }
    // Stepped only after the unit is made, so the generators see 0 for the first one.
    ++step_;
    return unit;
}

Bytes Chatter::nmea()
{
    static constexpr std::array<const char*, 3> talkers = {"GP", "GN", "GL"};
    const char* talker = talkers[below(talkers.size())];
    // The clock starts at 12:35:19 and gains one second per unit: with step_ at 41 it shows
    // 12:36:00. The remainders below wrap it at midnight.
    const unsigned t = 12 * 3600 + 35 * 60 + 19 + step_;
    const std::string time = format("%02u%02u%02u.00", t / 3600 % 24, t / 60 % 60, t % 60);
    // Position is drawn before the sentence type is chosen, so sentences without one use up the
    // same four draws.
    const std::string lat = format("48%02u.%03u", 6 + below(3), below(1000));
    const std::string lon = format("011%02u.%03u", 30 + below(3), below(1000));

    std::string body;
    switch (below(5)) {
    case 0:
        body = format("%sGGA,%s,%s,N,%s,E,1,%02u,%u.%u,%u.%u,M,46.9,M,,", talker, time.c_str(),
                      lat.c_str(), lon.c_str(), 4 + below(9), below(3), below(10), 500 + below(90),
                      below(10));
        break;
    case 1:
        body = format("%sRMC,%s,A,%s,N,%s,E,0.%02u,%u.%u,170524,,,A", talker, time.c_str(),
                      lat.c_str(), lon.c_str(), below(100), below(360), below(10));
        break;
    case 2:
        body = format("%sGSA,A,3,%02u,%02u,%02u,%02u,,,,,,,,,%u.%u,%u.%u,%u.%u", talker,
                      1 + below(32), 1 + below(32), 1 + below(32), 1 + below(32), 1 + below(3),
                      below(10), 1 + below(2), below(10), 1 + below(2), below(10));
        break;
    case 3:
        // The part number is drawn, not counted, so the three parts of a group need not come in
        // order.
        body = format("%sGSV,3,%u,11,%02u,%02u,%03u,%02u,%02u,%02u,%03u,%02u", talker, 1 + below(3),
                      1 + below(32), below(90), below(360), below(50), 1 + below(32), below(90),
                      below(360), below(50));
        break;
    default:
        body = format("%sVTG,%u.%u,T,,M,0.%02u,N,0.%02u,K,A", talker, below(360), below(10),
                      below(100), below(100));
        break;
    }
    // The checksum is the XOR of the characters between '$' and '*', which is why it is taken over
    // body before either is added.
    std::uint8_t sum = 0;
    for (char c : body)
        sum ^= static_cast<std::uint8_t>(c);
    return line_bytes("$" + body + format("*%02X", sum));
}

Bytes Chatter::at()
{
    // A host polling a cellular modem with echo on: command, answer, OK.
    const unsigned dialog = step_ / 3 % 5;
    // Three units make one dialog and five dialogs a round of 15. With step_ at 7, dialog is 2 and
    // the remainder 1, so the answer to AT+CGATT? goes out.
    switch (step_ % 3) {
    case 0: {
        // The order must match the cases of the answers below, as both are picked by dialog.
        static constexpr std::array<const char*, 5> commands = {"AT+CSQ", "AT+CREG?", "AT+CGATT?",
                                                                "AT+COPS?", "AT+CPIN?"};
        return line_bytes(commands[dialog]);
    }
    case 1:
        switch (dialog) {
        case 0: return line_bytes(format("+CSQ: %u,99", 5 + below(26)));
        case 1: return line_bytes(format("+CREG: 0,%u", below(2) == 0 ? 1U : 5U));
        case 2: return line_bytes("+CGATT: 1");
        case 3: return line_bytes("+COPS: 0,0,\"Telekom.de\",7");
        default: return line_bytes("+CPIN: READY");
        }
    default: return line_bytes("OK");
    }
}

Bytes Chatter::esp()
{
    // An ESP32 and an ESP8266 rebooting in turn, one boot log line per unit.
    static constexpr unsigned esp32_lines = 9;
    static constexpr unsigned esp8266_lines = 8;
    // Units 0 to 8 are the first boot log and 9 to 16 the second, then it starts over. A line
    // added to either needs its count raised and the later cases renumbered; the last one is the
    // default.
    const unsigned n = step_ % (esp32_lines + esp8266_lines);
    switch (n) {
    case 0: return line_bytes("ets Jun  8 2016 00:22:57");
    case 1:
        return line_bytes(below(2) == 0 ? "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)"
                                        : "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)");
    case 2: return line_bytes("configsip: 0, SPIWP:0xee");
    case 3:
        return line_bytes(
            "clk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00");
    case 4: return line_bytes("mode:DIO, clock div:1");
    // The offset is at most 8 * 7 = 0x38, so two hex digits always complete the address.
    case 5: return line_bytes(format("load:0x3fff00%02x,len:%u", 8 * below(8), 8 + 8 * below(200)));
    case 6: return line_bytes(format("load:0x40078000,len:%u", 12000 + 16 * below(200)));
    case 7: return line_bytes(format("load:0x40080400,len:%u", 3000 + 4 * below(50)));
    case 8: return line_bytes(format("entry 0x400805%02x", 4 * below(64)));
    case 9:
        return line_bytes(
            format("ets Jan  8 2013,rst cause:%u, boot mode:(3,%u)", 1 + below(4), 6 + below(2)));
    case 10: return line_bytes(format("load 0x4010f000, len %u, room 16 ", 3400 + 4 * below(30)));
    case 11: return line_bytes("tail 4");
    case 12: return line_bytes(format("chksum 0x%02x", below(256)));
    case 13: return line_bytes("load 0x3fff20b8, len 40, room 4 ");
    case 14: return line_bytes("tail 4");
    case 15: return line_bytes(format("chksum 0x%02x", below(256)));
    default: return line_bytes(format("csum 0x%02x", below(256)));
    }
}

// Builds the reply to a register read: address 1 to 247, function 3 or, one time in four, 4, the
// byte count, the values and the CRC. Two registers give a byte count of 4 and a frame of 9 bytes.
Bytes Chatter::modbus()
{
    Bytes frame;
    frame.push_back(static_cast<std::uint8_t>(1 + below(247)));
    frame.push_back(below(4) == 0 ? 0x04 : 0x03);
    const unsigned registers = 1 + below(4);
    frame.push_back(static_cast<std::uint8_t>(2 * registers));
    for (unsigned i = 0; i < registers; ++i) {
        // Two values in three stay below 1000, the rest span all 16 bits. The high byte goes
        // first, so 500 is sent as 01 F4.
        const unsigned value = below(3) == 0 ? below(65536) : below(1000);
        frame.push_back(static_cast<std::uint8_t>(value >> 8));
        frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    append_crc(frame);
    return frame;
}

Bytes Chatter::text()
{
    for (;;) {
        std::string line;
        switch (below(6)) {
        case 0:
            line = format("[%5u.%03u] sensor %u: temperature %u.%u C, humidity %u %%", 100 + step_,
                          below(1000), 1 + below(8), 15 + below(15), below(10), 20 + below(60));
            break;
        case 1:
            line = format("uptime %u s, free heap %u bytes", 3600 + step_, 20000 + below(30000));
            break;
        case 2: line = format("pump %u running at %u rpm", 1 + below(4), 900 + below(2100)); break;
        case 3: line = format("queue depth %u, dropped %u", below(64), below(5)); break;
        case 4: line = format("node %u: battery %u mV", 1 + below(30), 3300 + below(900)); break;
        default: line = format("Hello from the north gate, counter=%u", step_); break;
        }
        line += "\r\n";
        // Checked with the line end in place, since some tells include it. A refused line is drawn
        // afresh with step_ unchanged.
        if (plain_text_line(line))
            return Bytes(line.begin(), line.end());
    }
}

Bytes Chatter::binary()
{
    // Between 8 and 24 bytes.
    Bytes bytes(8 + below(17));
    for (auto& byte : bytes) {
        if (below(8) == 0) {
            // Never ':' or LF, with which a Modbus ASCII frame begins and
            // ends.
            byte = static_cast<std::uint8_t>(below(256));
            // Setting the top bit turns ':' (0x3A) into 0xBA and LF (0x0A) into 0x8A.
            if (byte == ':' || byte == '\n')
                byte = static_cast<std::uint8_t>(byte | 0x80);
        } else {
            // 0..8, 11, 12, 14..31 and 127..255: neither text nor line ends.
            static constexpr std::array<std::uint8_t, 29> controls = {
                0,  1,  2,  3,  4,  5,  6,  7,  8,  11, 12, 14, 15, 16, 17,
                18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
            // One in five is a control byte, the others run from 127 to 255.
            byte = below(5) == 0 ? controls[below(controls.size())]
                                 : static_cast<std::uint8_t>(127 + below(129));
        }
    }
    // Breaking one match can create another in a longer prefix, so the whole burst is checked
    // again. It ends because shorter prefixes are untouched, and the first match can only move
    // towards the end.
    while (starts_with_modbus_frame(bytes)) {
        for (std::size_t n = 4; n <= bytes.size(); ++n)
            if (crc_matches(std::span(bytes).first(n))) {
                // This is the high CRC byte of the shortest matching prefix; changing it alone
                // spoils that match.
                bytes[n - 1] ^= 0x80;
                break;
            }
    }
    return bytes;
}

} // namespace sim
