/*
 * Builds the requests that ask a device what it is, and copies what the replies say into a
 * device_identity. An identification may take several replies: each take_identification() adds its
 * objects to those already kept, and the page tells whether and from which object to ask again.
 * The identity must therefore be initialised before the first reply and kept between them.
 */
#include "modbus/device_identity.h"

#include "modbus/crc16.h"
#include "modbus/rtu_frame.h"

#include <cstring>

namespace {

// Address, function, MEI type, read code, conformity level, more follows,
// next object id, number of objects.
constexpr int identification_header = 8;

// The objects of the reply end exactly where its CRC begins.
bool objects_fit(const std::uint8_t* frame, int length)
{
    // Both an overrun and bytes left over fail here. The loop in take_identification() relies on
    // this and checks no bounds of its own.
    const int pdu = length - rtu_overhead;
    const frame_length objects = identification_pdu_length(frame + 1, pdu, pdu);
    return objects.kind == length_kind::known && objects.length == pdu;
}

} // namespace

int build_identification_request(int address, std::uint8_t read_code, int object_id,
                                 std::uint8_t request[8])
{
    return build_rtu_request(
        address,
        request_fields{encapsulated_interface, mei_device_identification, {read_code, object_id}},
        request, 8);
}

int build_server_id_request(int address, std::uint8_t request[8])
{
    return build_rtu_request(address, request_fields{report_server_id, 0, {}}, request, 8);
}

bool take_identification(const std::uint8_t* frame, int length, std::uint8_t read_code,
                         device_identity& identity, identification_page& page)
{
    // The length comes first, as the header bytes up to frame[7] are read after it. Every test
    // precedes the first write, which keeps `identity` untouched on failure.
    if (length < identification_header + crc_size || frame[1] != encapsulated_interface
        || frame[2] != mei_device_identification || frame[3] != read_code
        || (frame[5] != 0x00 && frame[5] != 0xFF) || !objects_fit(frame, length))
        return false;
    page.conformity = frame[4];
    page.more_follows = frame[5] == 0xFF;
    page.next_object = frame[6];
    int at = identification_header;
    for (int object = 0; object < frame[7]; ++object) {
        const int id = frame[at];
        const int object_length = frame[at + 1];
        // Objects with ids past the seven kept are skipped, not refused. One that comes twice
        // overwrites the earlier copy.
        if (id < identity_object_count && object_length <= max_identity_bytes) {
            identity_object& kept = identity.objects[id];
            kept.present = true;
            kept.length = object_length;
            std::memcpy(kept.bytes, frame + at + 2, static_cast<std::size_t>(object_length));
        }
        // Steps over the id, the length and the bytes, kept or not: a first object of 5 bytes
        // moves `at` from 8 to 15.
        at += 2 + object_length;
    }
    // A consistent reply with none of the seven objects still returns true, but leaves the source
    // as it was.
    if (has_objects(identity))
        identity.source = identity_source::objects;
    return true;
}

bool take_server_id(const std::uint8_t* frame, int length, device_identity& identity)
{
    // The 5 are address, function, byte count and the CRC's two: a count of 4 needs a frame of 9
    // bytes.
    if (length < 5 || frame[1] != report_server_id || frame[2] + 5 != length || frame[2] == 0
        || frame[2] > max_identity_bytes)
        return false;
    identity.source = identity_source::server_id;
    identity.server_id_length = frame[2];
    std::memcpy(identity.server_id, frame + 3, frame[2]);
    return true;
}

bool regular_objects_offered(int conformity)
{
    // The top bit is masked off before comparing: 0x82 gives 2, which is enough, and 0x81 gives 1,
    // which is not.
    return (conformity & 0x7F) >= regular_identification;
}

bool has_objects(const device_identity& identity)
{
    for (const identity_object& object : identity.objects)
        if (object.present)
            return true;
    return false;
}
