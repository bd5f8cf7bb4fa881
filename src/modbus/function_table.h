// The Modbus functions this program knows, one row each: the fields of a
// request and of a reply, so how long each is; which fields a reply repeats
// of its request; what a request's first fields number; and which values a
// reply carries. Pure.
//
// Everything here is the PDU, the same on every line: the function code and
// what follows it. A framing puts its own bytes around it (RTU's address and
// CRC: rtu_frame.h and frame_layout.h; Modbus TCP's MBAP header: mbap.h), so
// the rows serve every framing alike. The collector, the splitter and the
// pairing read the rows; a function added here is known to all three.
#pragma once

#include <cstdint>

struct exchange_result;

constexpr std::uint8_t read_coils = 0x01;
constexpr std::uint8_t read_discrete_inputs = 0x02;
constexpr std::uint8_t read_holding_registers = 0x03;
constexpr std::uint8_t read_input_registers = 0x04;
constexpr std::uint8_t report_server_id = 0x11;
// Encapsulated interface transport: its rows are told apart by the MEI type
// that follows the function code.
constexpr std::uint8_t encapsulated_interface = 0x2B;
constexpr std::uint8_t mei_device_identification = 0x0E;
constexpr std::uint8_t exception_flag = 0x80;

// The most that one read may ask for: 125 registers (250 data bytes) or
// 2000 bits, as the Modbus application protocol limits them.
constexpr int max_register_count = 125;
constexpr int max_bit_count = 2000;

// A PDU of 253 bytes at the most, so that a serial frame (an address before
// it, a CRC after it) holds 256.
constexpr int max_pdu_size = 253;
// An exception reply: the function code with exception_flag, and the code.
constexpr int exception_pdu_size = 2;

// What is known of a length from the bytes seen so far.
enum class length_kind {
    known,      // `length` bytes
    need_more,  // the count that fixes it has not come yet; `length` is the
                // least it can be
    unknown,    // the function's frames have no length a listener can tell
    impossible, // no frame of this form starts with these bytes
};

struct frame_length {
    length_kind kind;
    int length;
};

// How a PDU goes on after its fixed fields.
enum class pdu_tail : std::uint8_t {
    none,
    byte_count, // a byte that counts the bytes after it
    word_count, // two bytes (high first) that count the bytes after them
    objects,    // identification objects: a count, then each an id, a length
                // and that many bytes
};

// The most fixed fields a PDU has after its function code (and MEI type).
constexpr int max_pdu_fields = 5;

// A PDU's layout: the function code, the MEI type where the row has one,
// the fixed fields by their widths in bytes (1 or 2, a word high byte
// first; 0 past the last), then the tail.
struct pdu_layout {
    std::uint8_t widths[max_pdu_fields];
    pdu_tail tail = pdu_tail::none;
};

// What a reply repeats of its request, besides the function code.
enum class reply_repeats : std::uint8_t {
    nothing,
    read_data, // a byte count: that of the quantity asked
    request,   // the whole request
    fields,    // the request's first `repeated_fields` fields (and MEI type)
};

// What a request's first fields number: the coils, inputs or registers from
// the first, as many as the second asks (a single write: one), or a
// diagnostic's sub-function.
enum class request_field : std::uint8_t { none, coils, inputs, registers, subfunction };
enum class span_quantity : std::uint8_t { none, asked, one };

// The values a reply carries for whoever shows it, numbered from the
// request's start.
enum class reply_values : std::uint8_t {
    none,
    registers,        // the registers of a read
    bits,             // the bits of a read, the lowest first
    register_written, // the register a single write set
    coil_written,     // the coil a single write set: FF00 on, 0000 off
};

struct function_row {
    std::uint8_t code;
    std::uint8_t mei_type = 0; // of the encapsulated interface's rows
    pdu_layout request{};
    pdu_layout reply{};
    reply_repeats repeats = reply_repeats::nothing;
    std::uint8_t repeated_fields = 0;
    request_field field = request_field::none;
    span_quantity quantity = span_quantity::none;
    reply_values values = reply_values::none;
};

// The row of the PDU at `pdu` (`count` bytes of it held); null when no row
// has its function (and MEI type), or when its MEI type has not come yet.
const function_row* function_row_of(const std::uint8_t* pdu, int count);

// The length of the PDU at `pdu` (`count` bytes of it held) read as a
// request, and read as a reply (an exception reply included). A length past
// max_pdu_size is given as announced, for the framing to refuse.
frame_length request_pdu_length(const std::uint8_t* pdu, int count);
frame_length reply_pdu_length(const std::uint8_t* pdu, int count);

// The length of the PDU at `pdu` read as the reply to `request` (a whole
// request's PDU): of an exception, or of the request's own row, whatever
// the bytes after the function code say. unknown for a request without a
// row.
frame_length reply_pdu_length_to(const std::uint8_t* request, int request_count,
                                 const std::uint8_t* pdu, int count);

// Where the objects of an identification reply's PDU end, as far as its
// `count` bytes tell; the walk stops once past `limit`, where no frame can
// end.
frame_length identification_pdu_length(const std::uint8_t* pdu, int count, int limit);

// Whether the reply to the request (a whole PDU) has a length that its
// bytes tell.
bool reply_length_told(const std::uint8_t* request, int request_count);

// Whether the reply's PDU answers the request's in form: the same function
// (not an exception), the exact length its bytes give, and the fields that
// its row says it repeats.
bool answers_request(const std::uint8_t* request, int request_count, const std::uint8_t* reply,
                     int reply_count);

// The data bytes of a read's reply: 2 a register, 1 for each started 8
// bits; -1 for a function that is no such read.
int read_data_bytes(std::uint8_t function, int quantity);

struct request_span {
    request_field field;
    std::uint16_t start;
    std::uint16_t quantity; // 0 where the function gives none
};

// What the request's PDU names: nothing for a function whose row names no
// span, or a PDU too short to hold one.
request_span span_of_request_pdu(const std::uint8_t* request, int request_count);

// The values of a reply (a whole PDU, not an exception) to the request, as
// its row says, in `result`'s value_count and values: registers, or bits 16
// to a value (bit i in bit i % 16 of value i / 16). Never more than the
// request asked, nor than a result holds (125 registers, 2000 bits); none
// for a function whose reply carries none.
void take_reply_values(const std::uint8_t* request, int request_count, const std::uint8_t* reply,
                       exchange_result& result);

// The fixed fields of a request, in the order of its row, each as wide as
// the row says.
struct request_fields {
    std::uint8_t function;
    std::uint8_t mei_type; // of the encapsulated interface's rows; 0 elsewhere
    int values[max_pdu_fields];
};

// Writes the PDU of the request into `pdu` (`room` bytes): the function
// code, the MEI type where the row has one, then each field in its width
// (its low bits). Returns its length; 0 when the function has no row, its
// request goes on past its fields, or it does not fit.
int write_request_pdu(const request_fields& fields, std::uint8_t* pdu, int room);
