// What a device says it is: the objects of Read Device Identification
// (function 0x2B, MEI type 0x0E) or the bytes of Report Server ID (function
// 0x11). Pure: the requests, and the decoding of replies collected whole
// (report/identity_text.h shows them).
#pragma once

#include "modbus/function_table.h"

#include <cstddef>
#include <cstdint>

// VendorName, ProductCode, MajorMinorRevision (basic), VendorUrl,
// ProductName, ModelName, UserApplicationName (regular).
constexpr int identity_object_count = 7;
// The most that a reply frame of 256 bytes can carry: the server id of
// Report Server ID after the address, the function and the byte count, and
// before the CRC (a PDU of 253 bytes). An object fits in fewer.
constexpr int max_identity_bytes = 251;

constexpr std::uint8_t basic_identification = 0x01;
constexpr std::uint8_t regular_identification = 0x02;

enum class identity_source { none, objects, server_id };

struct identity_object {
    bool present;
    int length;
    std::uint8_t bytes[max_identity_bytes];
};

struct device_identity {
    identity_source source;
    identity_object objects[identity_object_count];
    int server_id_length;
    std::uint8_t server_id[max_identity_bytes];
};

// What one identification reply says about the rest of the stream.
struct identification_page {
    int conformity;    // the device's conformity level
    bool more_follows; // another request, from next_object, gets the rest
    int next_object;
};

// Address, 0x2B, 0x0E, read code, first object id, CRC: 7 bytes. Returns the
// length.
int build_identification_request(int address, std::uint8_t read_code, int object_id,
                                 std::uint8_t request[8]);

// Address, 0x11, CRC: 4 bytes. Returns the length.
int build_server_id_request(int address, std::uint8_t request[8]);

// Takes the objects of an identification reply, `frame` being the whole
// exact frame (`length` bytes, CRC included) as the link collected it. False,
// with `identity` left as it was, unless everything inside is consistent:
// MEI type 0x0E, the read code asked for, "more follows" 0x00 or 0xFF, and
// objects that end exactly where the CRC begins.
bool take_identification(const std::uint8_t* frame, int length, std::uint8_t read_code,
                         device_identity& identity, identification_page& page);

// Takes the bytes of a Report Server ID reply (address, 0x11, byte count,
// that many bytes, CRC); false, with `identity` left as it was, when the
// byte count does not match the frame or counts nothing.
bool take_server_id(const std::uint8_t* frame, int length, device_identity& identity);

// Whether the conformity level says the regular objects can be read too.
bool regular_objects_offered(int conformity);

// Whether any of the seven objects came.
bool has_objects(const device_identity& identity);
