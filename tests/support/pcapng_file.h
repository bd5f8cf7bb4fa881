// A pcapng file read back by the format's own definition, apart from the
// program's writer. Every block is its type, its total length, a body and
// the total length again, each length a multiple of 4. The section header
// holds the byte-order magic, the version and the section's length; an
// interface description its link type, a reserved field, the snapshot
// length and options (code, length, value padded to 4, ended by code 0);
// an enhanced packet its interface, a 64-bit timestamp in two halves (high
// first), the length kept, the length on the wire and the bytes kept,
// padded to 4.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using pcap_bytes = std::vector<std::uint8_t>;

struct pcapng_interface {
    std::uint16_t linktype;
    std::uint32_t snaplen;
    std::string name; // if_name, "" when absent
};

struct pcapng_record {
    std::uint32_t interface;
    std::uint64_t timestamp; // microseconds since the epoch, by default
    std::uint32_t kept_length;
    std::uint32_t wire_length;
    pcap_bytes data;
};

struct pcapng_contents {
    std::uint32_t byte_order_magic;
    std::uint16_t version_major;
    std::uint16_t version_minor;
    std::int64_t section_length;
    std::vector<std::uint32_t> block_types; // every block, in order
    std::vector<pcapng_interface> interfaces;
    std::vector<pcapng_record> records;
    // Every block ended where its length said, with its length repeated,
    // and the last one where the file does.
    bool whole;
};

template <typename T> T pcapng_field_at(const pcap_bytes& file, std::size_t at)
{
    T value{};
    std::memcpy(&value, file.data() + at, sizeof value);
    return value;
}

// The options of an interface from `at` to `end`: only if_name (2) is kept.
inline bool parse_interface_options(const pcap_bytes& file, std::size_t at, std::size_t end,
                                    pcapng_interface& i)
{
    while (at + 4 <= end) {
        const auto code = pcapng_field_at<std::uint16_t>(file, at);
        const auto length = pcapng_field_at<std::uint16_t>(file, at + 2);
        at += 4;
        if (code == 0)
            return true;
        if (at + length > end)
            return false;
        if (code == 2)
            i.name.assign(file.begin() + static_cast<long>(at),
                          file.begin() + static_cast<long>(at + length));
        at += (length + 3u) & ~3u;
    }
    return at == end;
}

// Host byte order, as a writer on this machine produces it: the magic read
// back as 0x1a2b3c4d says so.
inline pcapng_contents parse_pcapng(const pcap_bytes& file)
{
    pcapng_contents p{};
    std::size_t at = 0;
    p.whole = true;
    while (at < file.size()) {
        if (file.size() - at < 12) {
            p.whole = false;
            break;
        }
        const auto type = pcapng_field_at<std::uint32_t>(file, at);
        const auto length = pcapng_field_at<std::uint32_t>(file, at + 4);
        if (length < 12 || length % 4 != 0 || file.size() - at < length
            || pcapng_field_at<std::uint32_t>(file, at + length - 4) != length) {
            p.whole = false;
            break;
        }
        const std::size_t body = at + 8;
        const std::size_t end = at + length - 4;
        p.block_types.push_back(type);
        if (type == 0x0A0D0D0A && end - body >= 16) {
            p.byte_order_magic = pcapng_field_at<std::uint32_t>(file, body);
            p.version_major = pcapng_field_at<std::uint16_t>(file, body + 4);
            p.version_minor = pcapng_field_at<std::uint16_t>(file, body + 6);
            p.section_length = pcapng_field_at<std::int64_t>(file, body + 8);
        } else if (type == 1 && end - body >= 8) {
            pcapng_interface i{};
            i.linktype = pcapng_field_at<std::uint16_t>(file, body);
            i.snaplen = pcapng_field_at<std::uint32_t>(file, body + 4);
            if (!parse_interface_options(file, body + 8, end, i))
                p.whole = false;
            p.interfaces.push_back(i);
        } else if (type == 6 && end - body >= 20) {
            pcapng_record r{};
            r.interface = pcapng_field_at<std::uint32_t>(file, body);
            r.timestamp =
                (static_cast<std::uint64_t>(pcapng_field_at<std::uint32_t>(file, body + 4)) << 32)
                | pcapng_field_at<std::uint32_t>(file, body + 8);
            r.kept_length = pcapng_field_at<std::uint32_t>(file, body + 12);
            r.wire_length = pcapng_field_at<std::uint32_t>(file, body + 16);
            if (body + 20 + r.kept_length > end) {
                p.whole = false;
                break;
            }
            r.data.assign(file.begin() + static_cast<long>(body + 20),
                          file.begin() + static_cast<long>(body + 20 + r.kept_length));
            p.records.push_back(r);
        }
        at += length;
    }
    return p;
}

inline pcap_bytes read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return pcap_bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Microseconds since the epoch.
inline std::int64_t pcapng_record_us(const pcapng_record& r)
{
    return static_cast<std::int64_t>(r.timestamp);
}
