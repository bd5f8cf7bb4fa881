#include "modbus/function_table.h"

#include "modbus/exchange_result.h"

#include <cstring>

namespace {

using tail = pdu_tail;
using repeats = reply_repeats;
using field = request_field;
using quantity = span_quantity;
using values = reply_values;

constexpr pdu_layout words(int count, tail after = tail::none)
{
    pdu_layout layout{{}, after};
    for (int i = 0; i < count; ++i)
        layout.widths[i] = 2;
    return layout;
}

constexpr pdu_layout counted{{}, tail::byte_count};

// A read: start and quantity; the reply counts the data it carries.
constexpr function_row read_of(std::uint8_t code, request_field what, reply_values carried)
{
    return {.code = code,
            .request = words(2),
            .reply = counted,
            .repeats = repeats::read_data,
            .field = what,
            .quantity = quantity::asked,
            .values = carried};
}

// A write of one coil or register: its address and value, answered with
// the request itself.
constexpr function_row single_write(std::uint8_t code, request_field what, reply_values set)
{
    return {.code = code,
            .request = words(2),
            .reply = words(2),
            .repeats = repeats::request,
            .field = what,
            .quantity = quantity::one,
            .values = set};
}

// A write of several coils or registers: start, quantity, the data counted;
// the reply repeats start and quantity.
constexpr function_row multiple_write(std::uint8_t code, request_field what)
{
    return {.code = code,
            .request = words(2, tail::byte_count),
            .reply = words(2),
            .repeats = repeats::fields,
            .repeated_fields = 2,
            .field = what,
            .quantity = quantity::asked};
}

// The lengths of the Modbus application protocol's request and response
// PDUs. A row's reply is given whatever the request asked; an exception
// reply, alike for every function, has no row.
constexpr function_row rows[] = {
    read_of(read_coils, field::coils, values::bits),
    read_of(read_discrete_inputs, field::inputs, values::bits),
    read_of(read_holding_registers, field::registers, values::registers),
    read_of(read_input_registers, field::registers, values::registers),
    single_write(0x05, field::coils, values::coil_written),
    single_write(0x06, field::registers, values::register_written),
    // Read exception status: one byte of outputs.
    {.code = 0x07, .reply = {{1}}},
    // Diagnostics: a sub-function and a word of data, the sub-function
    // repeated.
    {.code = 0x08,
     .request = words(2),
     .reply = words(2),
     .repeats = repeats::fields,
     .repeated_fields = 1,
     .field = field::subfunction},
    // Comm event counter (a status word and an event count), comm event log.
    {.code = 0x0B, .reply = words(2)},
    {.code = 0x0C, .reply = counted},
    multiple_write(0x0F, field::coils),
    multiple_write(0x10, field::registers),
    {.code = report_server_id, .reply = counted},
    // File records: sub-requests and their answers counted in a byte.
    {.code = 0x14, .request = counted, .reply = counted},
    {.code = 0x15, .request = counted, .reply = counted},
    // Mask write: a register, an AND mask and an OR mask, answered with the
    // request itself.
    {.code = 0x16,
     .request = words(3),
     .reply = words(3),
     .repeats = repeats::request,
     .field = field::registers,
     .quantity = quantity::one},
    // Read and write: read start and quantity, write start and quantity,
    // the data written counted; the registers read counted in the reply.
    {.code = 0x17,
     .request = words(4, tail::byte_count),
     .reply = counted,
     .field = field::registers,
     .quantity = quantity::asked},
    // FIFO queue: a pointer; the reply counts its bytes in a word.
    {.code = 0x18, .request = words(1), .reply = {{}, tail::word_count}},
    // Read device identification: read code and object id. The reply
    // repeats the read code, then gives conformity, more follows and the
    // next object id, and the objects.
    {.code = encapsulated_interface,
     .mei_type = mei_device_identification,
     .request = {{1, 1}},
     .reply = {{1, 1, 1, 1}, tail::objects},
     .repeats = repeats::fields,
     .repeated_fields = 1},
};

// A function (with its MEI type) has one row: a lookup finds the first.
constexpr bool one_row_each()
{
    constexpr int count = sizeof rows / sizeof rows[0];
    for (int a = 0; a < count; ++a)
        for (int b = a + 1; b < count; ++b)
            if (rows[a].code == rows[b].code
                && (rows[a].mei_type == 0 || rows[b].mei_type == 0
                    || rows[a].mei_type == rows[b].mei_type))
                return false;
    return true;
}
static_assert(one_row_each(), "two rows for one function");

constexpr frame_length known(int length)
{
    return frame_length{length_kind::known, length};
}

constexpr frame_length need_more(int least)
{
    return frame_length{length_kind::need_more, least};
}

constexpr frame_length unknown{length_kind::unknown, 0};
constexpr frame_length impossible{length_kind::impossible, 0};

int word_at(const std::uint8_t* bytes, int at)
{
    return (bytes[at] << 8) | bytes[at + 1];
}

// Whether the rows of `code` are told apart by their MEI type.
bool keyed_by_mei_type(std::uint8_t code)
{
    for (const function_row& row : rows)
        if (row.code == code && row.mei_type != 0)
            return true;
    return false;
}

const function_row* find_row(std::uint8_t code, std::uint8_t mei_type)
{
    for (const function_row& row : rows)
        if (row.code == code && (row.mei_type == 0 || row.mei_type == mei_type))
            return &row;
    return nullptr;
}

// The bytes before the first field: the function code and the MEI type.
int head_size(const function_row& row)
{
    return row.mei_type != 0 ? 2 : 1;
}

// Where the first `fields` fields of the layout end.
int fields_end(const function_row& row, const pdu_layout& layout, int fields)
{
    int end = head_size(row);
    for (int i = 0; i < fields && i < max_pdu_fields; ++i)
        end += layout.widths[i];
    return end;
}

// Objects from `at` (their count) on, each an id, a length and that many
// bytes.
frame_length objects_length(const std::uint8_t* pdu, int count, int at, int limit)
{
    if (count <= at)
        return need_more(at + 1);
    int end = at + 1;
    for (int object = 0; object < pdu[at]; ++object) {
        if (end + 2 > count)
            return need_more(end + 2);
        end += 2 + pdu[end + 1];
        if (end > limit)
            break; // longer than any frame: refused as such
    }
    return known(end);
}

frame_length length_by_layout(const function_row& row, const pdu_layout& layout,
                              const std::uint8_t* pdu, int count)
{
    const int at = fields_end(row, layout, max_pdu_fields);
    switch (layout.tail) {
    case tail::none: return known(at);
    case tail::byte_count: return count <= at ? need_more(at + 1) : known(at + 1 + pdu[at]);
    case tail::word_count:
        return count < at + 2 ? need_more(at + 2) : known(at + 2 + word_at(pdu, at));
    case tail::objects: return objects_length(pdu, count, at, max_pdu_size);
    }
    return unknown;
}

// The length of a PDU of a function with a row, or of one with none.
frame_length length_of(const std::uint8_t* pdu, int count, bool reply)
{
    if (keyed_by_mei_type(pdu[0]) && count < 2)
        return need_more(2);
    const function_row* row = function_row_of(pdu, count);
    if (row == nullptr)
        return unknown; // user functions, other MEI types
    return length_by_layout(*row, reply ? row->reply : row->request, pdu, count);
}

int smallest(int a, int b, int c)
{
    const int ab = a < b ? a : b;
    return ab < c ? ab : c;
}

void take_registers(const std::uint8_t* request, const std::uint8_t* reply, exchange_result& r)
{
    r.value_count = smallest(reply[1] / 2, word_at(request, 3), max_register_count);
    for (int i = 0; i < r.value_count; ++i)
        r.values[i] = static_cast<std::uint16_t>(word_at(reply, 2 + 2 * i));
}

// The first data byte holds bits 0 to 7 of the read, the lowest first.
void take_bits(const std::uint8_t* request, const std::uint8_t* reply, exchange_result& r)
{
    static_assert(max_bit_count <= 16 * max_register_count, "a result holds 16 bits a value");
    r.value_count = smallest(8 * reply[1], word_at(request, 3), max_bit_count);
    for (std::uint16_t& value : r.values)
        value = 0;
    for (int i = 0; i < r.value_count; ++i)
        if ((reply[2 + i / 8] >> (i % 8) & 1) != 0)
            r.values[i / 16] = static_cast<std::uint16_t>(r.values[i / 16] | 1U << (i % 16));
}

} // namespace

const function_row* function_row_of(const std::uint8_t* pdu, int count)
{
    if (count < 1 || (keyed_by_mei_type(pdu[0]) && count < 2))
        return nullptr;
    return find_row(pdu[0], count >= 2 ? pdu[1] : 0);
}

frame_length request_pdu_length(const std::uint8_t* pdu, int count)
{
    if (count < 1)
        return need_more(1);
    if (pdu[0] == 0 || pdu[0] >= exception_flag)
        return impossible;
    return length_of(pdu, count, false);
}

frame_length reply_pdu_length(const std::uint8_t* pdu, int count)
{
    if (count < 1)
        return need_more(1);
    if (pdu[0] > exception_flag)
        return known(exception_pdu_size);
    if (pdu[0] == 0 || pdu[0] == exception_flag)
        return impossible;
    return length_of(pdu, count, true);
}

frame_length reply_pdu_length_to(const std::uint8_t* request, int request_count,
                                 const std::uint8_t* pdu, int count)
{
    if (count < 1)
        return need_more(1);
    if (pdu[0] == (request[0] | exception_flag))
        return known(exception_pdu_size);
    const function_row* row = function_row_of(request, request_count);
    if (row == nullptr)
        return unknown;
    return length_by_layout(*row, row->reply, pdu, count);
}

frame_length identification_pdu_length(const std::uint8_t* pdu, int count, int limit)
{
    const function_row& row = *find_row(encapsulated_interface, mei_device_identification);
    return objects_length(pdu, count, fields_end(row, row.reply, max_pdu_fields), limit);
}

bool reply_length_told(const std::uint8_t* request, int request_count)
{
    return function_row_of(request, request_count) != nullptr;
}

bool answers_request(const std::uint8_t* request, int request_count, const std::uint8_t* reply,
                     int reply_count)
{
    if (request_count < 1 || reply_count < 1 || reply[0] != request[0])
        return false;
    const frame_length form = reply_pdu_length(reply, reply_count);
    const function_row* row = function_row_of(request, request_count);
    if (form.kind != length_kind::known || form.length != reply_count || reply_count > max_pdu_size
        || row == nullptr)
        return false;
    switch (row->repeats) {
    case repeats::nothing: return true;
    case repeats::read_data:
        return request_count == fields_end(*row, row->request, max_pdu_fields)
               && reply[1] == read_data_bytes(request[0], word_at(request, 3));
    case repeats::request:
        return reply_count == request_count
               && std::memcmp(reply, request, static_cast<std::size_t>(reply_count)) == 0;
    case repeats::fields: {
        const int end = fields_end(*row, row->request, row->repeated_fields);
        return request_count >= end && reply_count >= end
               && std::memcmp(reply + 1, request + 1, static_cast<std::size_t>(end - 1)) == 0;
    }
    }
    return false;
}

int read_data_bytes(std::uint8_t function, int quantity)
{
    const function_row* row = find_row(function, 0);
    if (row == nullptr)
        return -1;
    switch (row->values) {
    case values::bits: return (quantity + 7) / 8;
    case values::registers: return 2 * quantity;
    default: return -1;
    }
}

request_span span_of_request_pdu(const std::uint8_t* request, int request_count)
{
    const request_span none{field::none, 0, 0};
    const function_row* row = function_row_of(request, request_count);
    if (row == nullptr || row->field == field::none
        || request_count < fields_end(*row, row->request, 2))
        return none;
    const auto start = static_cast<std::uint16_t>(word_at(request, 1));
    switch (row->quantity) {
    case quantity::asked:
        return request_span{row->field, start, static_cast<std::uint16_t>(word_at(request, 3))};
    case quantity::one: return request_span{row->field, start, 1};
    case quantity::none: return request_span{row->field, start, 0};
    }
    return none;
}

void take_reply_values(const std::uint8_t* request, int request_count, const std::uint8_t* reply,
                       exchange_result& result)
{
    result.value_count = 0;
    const function_row* row = function_row_of(request, request_count);
    if (row == nullptr)
        return;
    switch (row->values) {
    case values::none: return;
    case values::registers: take_registers(request, reply, result); return;
    case values::bits: take_bits(request, reply, result); return;
    case values::register_written:
        result.value_count = 1;
        result.values[0] = static_cast<std::uint16_t>(word_at(reply, 3));
        return;
    case values::coil_written:
        result.value_count = 1;
        result.values[0] = reply[3] == 0xFF ? 1 : 0; // ON is FF 00, OFF 00 00
        return;
    }
}

int write_request_pdu(const request_fields& fields, std::uint8_t* pdu, int room)
{
    const function_row* row = find_row(fields.function, fields.mei_type);
    if (row == nullptr || row->request.tail != tail::none)
        return 0;
    const int length = fields_end(*row, row->request, max_pdu_fields);
    if (length > room)
        return 0;
    int at = 0;
    pdu[at++] = row->code;
    if (row->mei_type != 0)
        pdu[at++] = row->mei_type;
    for (int i = 0; i < max_pdu_fields; ++i) {
        const int value = fields.values[i];
        if (row->request.widths[i] == 2)
            pdu[at++] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
        if (row->request.widths[i] >= 1)
            pdu[at++] = static_cast<std::uint8_t>(value & 0xFF);
    }
    return length;
}
