// A simulated slave: how it is written on the command line (parsed in
// slave_spec.cpp) and what it answers to a request (slave.cpp).
#pragma once

#include "frame.hpp"
#include "framing.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Thrown for anything wrong on the command line; main turns it into a usage
// error.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Unsigned decimal, or hex with a 0x prefix when allow_hex; nullopt when the
// text is not such a number or exceeds max.
std::optional<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max,
                                            bool allow_hex);

// A serial line setting such as 19200-8O2.
struct LineSetting {
    unsigned baud = 0;
    int data_bits = 8;
    char parity = 'N'; // N, E or O
    int stop_bits = 1;
    std::string text;
};

LineSetting parse_line_setting(std::string_view text);

// How an identification reply can be wrong in a way a master must survive.
enum class IdFault {
    none,
    overrun, // the last object's length says more bytes than follow
    endless, // more follows, always, and the next object is the one asked for
    mei,     // MEI type 0x0D (CANopen) in place of 0x0E
};

// The objects of an identification reply share the 256 bytes of a frame
// with the address, the function, the MEI type, the read code, the
// conformity level, more follows, the next object id, the number of
// objects and the CRC: 246 bytes, each object's id and length included.
// One object alone may so hold 244.
constexpr std::size_t objects_room = 246;
constexpr std::size_t max_object = objects_room - 2;

// The addresses a sparse table holds, one flag for each of the 65536.
using PresentAddresses = std::vector<bool>;

struct SlaveSpec {
    std::uint8_t address = 0;
    std::uint16_t base = 0;
    std::vector<std::uint16_t> values; // holding registers from base on
    std::uint16_t input_base = 0;
    std::vector<std::uint16_t> inputs; // input registers from input_base on
    // The one read function this slave knows; it refuses the others as a
    // device without that table does.
    std::optional<std::uint8_t> only;
    // Sparse tables: only these addresses exist. Holding and input
    // registers without a list are there at every address; coils and
    // discrete inputs without one are not there at all (exception 1).
    std::optional<PresentAddresses> holding_present;
    std::optional<PresentAddresses> input_present;
    std::optional<PresentAddresses> coils;
    std::optional<PresentAddresses> discrete_inputs;
    // Reads of more registers or bits than this get exception 3.
    std::optional<unsigned> max_block;
    bool silent_missing = false;              // no reply to a read that holds an absent address
    std::optional<unsigned long> quiet_after; // requests answered before it falls silent
    std::optional<LineSetting> line;
    // The framing it speaks, and understands alone: the slave's own ascii
    // or rtu, or else --framing's (parse_options fills that in).
    Framing framing = Framing::rtu;
    bool framing_given = false;
    unsigned delay_ms = 0;
    unsigned trickle_ms = 0;
    std::optional<std::uint8_t> exception;
    bool badcrc = false;
    std::optional<std::uint8_t> from;
    bool silent = false;
    std::optional<std::uint8_t> byte_count;
    Bytes extra;
    Bytes junk; // sent just before the reply, as a transceiver turning the line round may
    std::optional<Bytes>
        server_id; // what Report Server ID says; without it, the function is unknown
    // The Read Device Identification objects 0 to 6, VendorName to
    // UserApplicationName; one not given is one the device does not have.
    std::array<std::optional<Bytes>, 7> objects;
    std::optional<std::uint8_t> conformity;
    unsigned objects_per_reply = 7;
    IdFault id_fault = IdFault::none;

    std::uint16_t register_value(std::uint8_t function, std::uint32_t number) const;
    bool bit_value(std::uint8_t function, std::uint32_t number) const;
    // The sparse list of the table a read function reads, if it has one.
    const PresentAddresses* present_list(std::uint8_t function) const;
    // Whether every address of the read is in its table (a table without
    // a list holds every address).
    bool holds_block(const Request& request) const;
    // Whether this slave leaves the request without any reply (silent, or
    // silent_missing and an absent address in a read).
    bool ignores(const Request& request) const;
    // Whether it has any identification object, and so knows function 0x2B.
    bool identifies() const;
};

// ADDR[=V0,V1,...][:OPTION[:OPTION...]]
SlaveSpec parse_slave(std::string_view text);

// The slave with this address; nullptr when there is none.
const SlaveSpec* find_slave(const std::vector<SlaveSpec>& slaves, std::uint8_t address);

// What this slave says to the request: the address byte (from= applied)
// and the PDU, without a CRC or anything a line adds.
// Requests a real device would refuse (a function it does not know, a count
// outside 1..125 registers or 1..2000 bits or past max_block, a range past
// address 65535 or holding an address its sparse table lacks) get the
// matching exception reply.
Bytes build_answer(const SlaveSpec& slave, const Request& request);

// What this slave says to a PDU (at least its function) that parse_pdu
// does not take for a request, which only a framing that gives the PDU's
// length, as Modbus TCP does, can bring it: exception 1 (illegal function)
// to a function it does not know, or function 0x2B with another MEI type;
// exception 3 (illegal data value) to a known function of the wrong length.
Bytes build_refusal(const SlaveSpec& slave, std::span<const std::uint8_t> pdu);

// The bytes this slave sends on a serial line for the request, in the order
// they go out: junk, the answer framed in its framing, with its CRC or LRC
// (spoiled by badcrc), extra.
Bytes build_reply(const SlaveSpec& slave, const Request& request);

// The same for an answer already built (by build_answer or build_refusal).
Bytes serial_frame(const SlaveSpec& slave, Bytes answer);

} // namespace sim
