#include "modbus/rtu_frame.h"

#include "modbus/crc16.h"

void build_read_request(int address, const register_query& query,
                        std::uint8_t request[request_size])
{
    request[0] = static_cast<std::uint8_t>(address);
    request[1] = query.function;
    request[2] = static_cast<std::uint8_t>((query.start_register >> 8) & 0xFF);
    request[3] = static_cast<std::uint8_t>(query.start_register & 0xFF);
    request[4] = static_cast<std::uint8_t>((query.register_count >> 8) & 0xFF);
    request[5] = static_cast<std::uint8_t>(query.register_count & 0xFF);
    const std::uint16_t crc = modbus_crc16(request, 6);
    request[6] = static_cast<std::uint8_t>(crc & 0xFF);
    request[7] = static_cast<std::uint8_t>(crc >> 8);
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
