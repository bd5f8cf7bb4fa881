#include "modbus/frame_layout.h"

namespace {

constexpr frame_length known(int length)
{
    return length <= max_frame_size ? frame_length{length_kind::known, length}
                                    : frame_length{length_kind::impossible, 0};
}

constexpr frame_length need_more{length_kind::need_more, 0};
constexpr frame_length unknown{length_kind::unknown, 0};
constexpr frame_length impossible{length_kind::impossible, 0};

// A frame whose byte at `at` counts the `extra` bytes before the CRC that
// follow it: the length is `at` + 1 + that count + 2.
frame_length counted(const std::uint8_t* bytes, int count, int at)
{
    if (count <= at)
        return need_more;
    return known(at + 1 + bytes[at] + 2);
}

bool addressed(const std::uint8_t* bytes, int count)
{
    return count >= 1 && bytes[0] <= highest_slave_address;
}

} // namespace

frame_length request_length(const std::uint8_t* bytes, int count)
{
    if (!addressed(bytes, count))
        return impossible;
    if (count < 2)
        return need_more;
    switch (bytes[1]) {
    case 1: // read coils, discrete inputs, holding and input registers
    case 2:
    case 3:
    case 4:
    case 5: // write a single coil or register
    case 6:
    case 8: // diagnostics: a sub-function and one word
        return known(8);
    case 7: // read exception status, comm event counter and log, server id
    case 11:
    case 12:
    case 17: return known(4);
    case 15: // write multiple coils or registers: start, quantity, count
    case 16: return counted(bytes, count, 6);
    case 20: // read and write file records: a byte count
    case 21: return counted(bytes, count, 2);
    case 22: return known(10); // mask write register
    case 23: return counted(bytes, count, 10);
    case 24: return known(6); // read FIFO queue
    case 43:
        // Encapsulated interface: read device identification is 7 bytes;
        // other MEI types carry data of their own.
        if (count < 3)
            return need_more;
        return bytes[2] == 0x0E ? known(7) : unknown;
    default: return bytes[1] >= 0x80 || bytes[1] == 0 ? impossible : unknown;
    }
}

frame_length reply_length(const std::uint8_t* bytes, int count)
{
    if (!addressed(bytes, count) || bytes[0] == 0) // nobody answers a broadcast
        return impossible;
    if (count < 2)
        return need_more;
    const std::uint8_t function = bytes[1];
    if (function > 0x80)
        return known(5); // address, function | 0x80, exception code, CRC
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 12:
    case 17:
    case 20:
    case 21:
    case 23: return counted(bytes, count, 2);
    case 5: // an echo of the request
    case 6:
    case 8:
    case 11: // status word and event count
    case 15: // start and quantity
    case 16: return known(8);
    case 7: return known(5);
    case 22: return known(10);
    case 24:
        // A byte count of two bytes, then that many.
        if (count < 4)
            return need_more;
        return known(4 + ((bytes[2] << 8) | bytes[3]) + 2);
    case 0:
    case 0x80: return impossible;
    default: return unknown; // read device identification, user functions
    }
}
