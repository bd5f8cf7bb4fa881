// Modbus TCP's framing (the MBAP header): transaction identifier, protocol
// identifier 0, length of what follows, unit identifier, then the same PDU
// as on a serial line, without a CRC. Pure.
#pragma once

#include "modbus/rtu_frame.h"

#include <cstdint>

constexpr int mbap_header_size = 7;

// The Modbus TCP form of an RTU request (`length` bytes, CRC included): the
// header, then the unit (the RTU address) and the PDU, without the CRC.
// Returns its length, `length` + 4.
int wrap_in_mbap(std::uint16_t transaction, const std::uint8_t* rtu, int length, std::uint8_t* out);

// The RTU form of an MBAP frame (`length` bytes): the unit as the address,
// the PDU, and the CRC, so that the reply collector can judge it like any
// reply on a serial line. Returns its length, `length` - 4.
int unwrap_from_mbap(const std::uint8_t* frame, int length, std::uint8_t* out);

enum class mbap_state {
    incomplete, // read on
    reply,      // the reply to this request is whole at the start
    other,      // a whole reply to another request is at the start: drop it
    broken,     // not an MBAP stream: nothing more can be read from it
};

// Which field of the frame at the start made it another request's reply
// (`other`) or no MBAP frame at all (`broken`), for whoever shows the
// exchange.
enum class mbap_fault { none, protocol, length, transaction, unit, function };

struct mbap_scan {
    mbap_state state;
    int length; // of the whole frame at the start, once known
    mbap_fault fault;
    int seen; // the value of that field
};

// Looks at the `count` bytes at the start of what came for the request
// `transaction` to `unit` with `function`.
mbap_scan scan_mbap(const std::uint8_t* bytes, int count, std::uint16_t transaction, int unit,
                    std::uint8_t function);
