// The Modbus RTU frames of a Read Holding Registers exchange (function 3):
// building the request, deciding when a reply is complete, and accepting and
// decoding it. Pure: no port, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t request_size = 8;
constexpr std::size_t reply_capacity = 256;
constexpr int max_register_count = 125;

enum class probe_outcome {
    answered,      // a reply was accepted; values hold its registers
    invalid_reply, // bytes came, and they were not an acceptable reply
    silent,        // nothing came before the wait stopped
    write_failed,  // the request did not go out whole
    read_failed,   // the wait or a read failed; nothing was tested
};

struct probe_result {
    probe_outcome outcome;
    int bytes_received;
    int value_count;
    std::uint16_t values[max_register_count];
    int error_number;  // errno of a failed write; 0 after a short write
    int bytes_written; // what a write_failed did put out (0..7, or -1)
};

// The 8-byte request: address, 3, start register (low 16 bits, high byte
// first), count (high byte first), CRC low byte first.
void build_read_request(int address, int start_register, int register_count,
                        std::uint8_t request[request_size]);

// True once `received` bytes hold a whole frame and the wait may stop: the
// fifth byte of an exception reply, byte count + 5 bytes, or a full buffer.
bool reply_complete(const std::uint8_t* reply, int received);

// Tests the bytes collected for `address` and fills outcome, bytes_received,
// value_count and values. A reply counts only when it is exactly as long as
// its byte count announces, so no value is ever read from a byte that did not
// arrive, and a frame with bytes trailing it (an adapter's echo of the
// request, noise) is never taken for a slave.
void accept_reply(const std::uint8_t* reply, int received, int address, int register_count,
                  probe_result& result);

// True when the bytes received are the request itself, as some 2-wire RS-485
// adapters send it back. For start registers 768 to 1023 such an echo even
// reads as a well-formed reply (byte count 3, CRC correct), so it must be
// recognised as what it is. The echo may also come cut in two, as USB
// adapters hand bytes over in batches, so bytes that are the beginning of
// the request count as its echo too: for start registers 512 to 767 the
// first seven alone can pass as a whole reply. So do bytes that begin with
// the whole request, whatever follows it.
bool is_echo(const std::uint8_t* reply, int received, const std::uint8_t request[request_size]);
