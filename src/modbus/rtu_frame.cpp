/*
 * Lays out RTU requests in the caller's buffer and turns exception codes into text. A read request
 * goes through the general builder, so both share one layout and one room check.
 */
#include "modbus/rtu_frame.h"

#include "modbus/crc16.h"

int build_rtu_request(int address, const request_fields& fields, std::uint8_t* request, int room)
{
    if (room < rtu_overhead)
        return 0;
    // Byte 0 stays free for the address, and the PDU gets 3 bytes less than the room: of 8 bytes,
    // a read's PDU may fill 5.
    const int pdu = write_request_pdu(fields, request + 1, room - rtu_overhead);
    if (pdu == 0)
        return 0;
    request[0] = static_cast<std::uint8_t>(address);
    // The CRC covers address and PDU, so both must be in place first.
    return append_crc(request, 1 + pdu);
}

void build_read_request(int address, const register_query& query,
                        std::uint8_t request[request_size])
{
    build_rtu_request(
        address, request_fields{query.function, 0, {query.start_register, query.register_count}},
        request, static_cast<int>(request_size));
}

const char* exception_name(int code)
{
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown exception";
    }
}

bool gateway_exception(int code)
{
    return code == 10 || code == 11;
}
