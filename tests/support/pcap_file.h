// A classic pcap file read back by the format's own definition, apart from
// the program's writer: a 24-byte file header (magic, version, thiszone,
// sigfigs, snaplen, link type), then per record its seconds, microseconds,
// the length kept, the length on the wire, and the bytes kept.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using pcap_bytes = std::vector<std::uint8_t>;

struct pcap_record {
    std::uint32_t seconds;
    std::uint32_t microseconds;
    std::uint32_t kept_length;
    std::uint32_t wire_length;
    pcap_bytes data;
};

struct pcap_contents {
    std::uint32_t magic;
    std::uint16_t version_major;
    std::uint16_t version_minor;
    std::int32_t thiszone;
    std::uint32_t sigfigs;
    std::uint32_t snaplen;
    std::uint32_t linktype;
    std::vector<pcap_record> records;
    bool whole; // the last record ended where the file does
};

template <typename T> T pcap_field_at(const pcap_bytes& file, std::size_t& at)
{
    T value{};
    std::memcpy(&value, file.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

// Host byte order, as a writer on this machine produces it: the magic
// number read back as 0xa1b2c3d4 says so.
inline pcap_contents parse_pcap(const pcap_bytes& file)
{
    pcap_contents p{};
    if (file.size() < 24)
        return p;
    std::size_t at = 0;
    p.magic = pcap_field_at<std::uint32_t>(file, at);
    p.version_major = pcap_field_at<std::uint16_t>(file, at);
    p.version_minor = pcap_field_at<std::uint16_t>(file, at);
    p.thiszone = pcap_field_at<std::int32_t>(file, at);
    p.sigfigs = pcap_field_at<std::uint32_t>(file, at);
    p.snaplen = pcap_field_at<std::uint32_t>(file, at);
    p.linktype = pcap_field_at<std::uint32_t>(file, at);
    p.whole = true;
    while (at < file.size()) {
        if (file.size() - at < 16) {
            p.whole = false;
            break;
        }
        pcap_record r{};
        r.seconds = pcap_field_at<std::uint32_t>(file, at);
        r.microseconds = pcap_field_at<std::uint32_t>(file, at);
        r.kept_length = pcap_field_at<std::uint32_t>(file, at);
        r.wire_length = pcap_field_at<std::uint32_t>(file, at);
        if (file.size() - at < r.kept_length) {
            p.whole = false;
            break;
        }
        r.data.assign(file.begin() + static_cast<long>(at),
                      file.begin() + static_cast<long>(at + r.kept_length));
        at += r.kept_length;
        p.records.push_back(r);
    }
    return p;
}

inline pcap_bytes read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return pcap_bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Microseconds since the epoch.
inline std::int64_t pcap_record_us(const pcap_record& r)
{
    return static_cast<std::int64_t>(r.seconds) * 1000000 + r.microseconds;
}
