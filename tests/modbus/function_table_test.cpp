// The function table, pure: the requests its rows build, the values its
// rows decode, and what a reply must repeat of its request. The lengths are
// tested through their RTU view (frame_layout_test.cpp).
#include "modbus/function_table.h"

#include "modbus/exchange_result.h"
#include "modbus/frame_test_support.h"
#include "modbus/rtu_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Each case feeds the fields to build_rtu_request and compares the complete frame, so the unit,
// the order of the fields and the CRC are checked together. The second member of the fields is the
// MEI type, which is 0 for every row but those of encapsulated_interface.
TEST(function_table, requests_are_built_from_their_rows_fields)
{
    struct build_case {
        const char* name;
        request_fields fields;
        bytes wire; // empty: the row builds none
    };
    // Fields normally go out as two bytes, high byte first: a quantity of 0x25 becomes 00 25. The
    // identification row differs, as its fields {1, 0} become the single bytes 01 00 behind the
    // MEI type 0E. A change to the field widths of one row shows up in its case here.
    const build_case cases[] = {
        {"read coils", {read_coils, 0, {0x13, 0x25}}, with_crc({0x11, 0x01, 0x00, 0x13, 0x00, 0x25})},
        {"write single register", {0x06, 0, {0x0001, 0x0003}},
         with_crc({0x11, 0x06, 0x00, 0x01, 0x00, 0x03})},
        {"diagnostics, return query data", {0x08, 0, {0x0000, 0xA537}},
         with_crc({0x11, 0x08, 0x00, 0x00, 0xA5, 0x37})},
        {"read FIFO queue", {0x18, 0, {0x04DE}}, with_crc({0x11, 0x18, 0x04, 0xDE})},
        {"mask write register", {0x16, 0, {0x0004, 0x00F2, 0x0025}},
         with_crc({0x11, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25})},
        {"read device identification", {encapsulated_interface, mei_device_identification, {1, 0}},
         with_crc({0x11, 0x2B, 0x0E, 0x01, 0x00})},
        {"report server id", {report_server_id, 0, {}}, with_crc({0x11, 0x11})},
        // Data of its own after the fields: not built from fields alone.
        {"write multiple registers", {0x10, 0, {1, 2}}, {}},
        {"a user function", {0x41, 0, {1, 2}}, {}},
        {"another MEI type", {encapsulated_interface, 0x0D, {1, 0}}, {}},
    };
    for (const build_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The longest frame expected here is the 10 bytes of the mask write, so the room of 16
        // does not limit any case.
        std::uint8_t request[16];
        const int length = build_rtu_request(0x11, c.fields, request, sizeof request);
        // A length of 0 makes an empty vector, which equals an empty wire. The same line therefore
        // checks both the frames that are built and the rows that build none.
        EXPECT_EQ(bytes(request, request + length), c.wire);
    }
    // Nothing is written past the room given.
    std::uint8_t small[10] = {};
    // The mask write needs unit, function, three fields of two bytes and the CRC: 1 + 1 + 6 + 2 =
    // 10. One byte less must give 0 and no part of a frame, while exactly 10 must be enough.
    EXPECT_EQ(build_rtu_request(0x11, request_fields{0x16, 0, {4, 0xF2, 0x25}}, small, 9), 0);
    EXPECT_EQ(build_rtu_request(0x11, request_fields{0x16, 0, {4, 0xF2, 0x25}}, small, 10), 10);
}

// The values of a reply, decoded from a request and its reply's PDUs.
struct values_case {
    const char* name;
    bytes request;
    bytes reply;
    std::vector<int> values; // bits as 0 or 1
    // Selects where the decoded values are read from: result_bit for coils and inputs, the values
    // array for registers.
    bool bits;
};

// Runs one request and reply through take_reply_values and flattens the result for comparison. The
// call gets no length for the reply, so a case must supply all the data bytes that its reply's
// byte count announces.
std::vector<int> values_of(const values_case& c)
{
    // Starting from a zeroed result leaves value_count at 0 for the functions that carry no
    // values.
    exchange_result result{};
    take_reply_values(c.request.data(), static_cast<int>(c.request.size()), c.reply.data(),
                      result);
    std::vector<int> values;
    // Both arms are brought to int, so bits and registers can be compared through one vector type.
    for (int i = 0; i < result.value_count; ++i)
        values.push_back(c.bits ? int{result_bit(result, i)} : int{result.values[i]});
    return values;
}

// The number of values is the smaller of what was asked and what came. The coils case asks for
// 0x13 = 19 bits and gets 3 bytes, or 24 bits, so the top five bits of the last byte are dropped.
// Registers are high byte first: 02 2B is 2 * 256 + 43 = 555.
TEST(function_table, each_row_decodes_the_values_its_reply_carries)
{
    const values_case cases[] = {
        {"registers", {0x03, 0x00, 0x6B, 0x00, 0x03}, {0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64},
         {555, 0, 100}, false},
        {"more registers than asked: the ones asked", {0x04, 0x00, 0x08, 0x00, 0x01},
         {0x04, 0x04, 0x00, 0x0A, 0x00, 0x0B}, {10}, false},
        {"fewer registers than asked: the ones carried", {0x03, 0x00, 0x00, 0x00, 0x03},
         {0x03, 0x02, 0x12, 0x34}, {0x1234}, false},
        // Coils 20 to 38: CD 6B 05, the lowest bit first.
        {"coils", {0x01, 0x00, 0x13, 0x00, 0x13}, {0x01, 0x03, 0xCD, 0x6B, 0x05},
         {1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1}, true},
        {"discrete inputs", {0x02, 0x00, 0xC4, 0x00, 0x03}, {0x02, 0x01, 0x05}, {1, 0, 1}, true},
        {"coil written on", {0x05, 0x00, 0xAC, 0xFF, 0x00}, {0x05, 0x00, 0xAC, 0xFF, 0x00}, {1},
         true},
        {"coil written off", {0x05, 0x00, 0xAC, 0x00, 0x00}, {0x05, 0x00, 0xAC, 0x00, 0x00}, {0},
         true},
        {"register written", {0x06, 0x00, 0x01, 0x00, 0x03}, {0x06, 0x00, 0x01, 0x00, 0x03}, {3},
         false},
        {"diagnostics carry none", {0x08, 0x00, 0x00, 0xA5, 0x37}, {0x08, 0x00, 0x00, 0xA5, 0x37},
         {}, false},
        {"server id carries none", {0x11}, {0x11, 0x02, 0x0A, 0xFF}, {}, false},
        {"a user function carries none", {0x41, 0x00}, {0x41, 0x01, 0x07}, {}, false},
    };
    for (const values_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(values_of(c), c.values);
    }
}

// Both limits come to 250 data bytes: 125 registers of two bytes, and 2000 bits at eight to a byte
// (07 D0 is 2000). A result must have room for either.
TEST(function_table, a_read_of_the_most_gives_what_a_result_holds)
{
    values_case registers{"125 registers", {0x03, 0x00, 0x00, 0x00, 125}, {0x03, 250}, {}, false};
    // Register i holds the value i, so a decoder that skips or repeats a register gives a wrong
    // value from that place on.
    for (int i = 0; i < 125; ++i) {
        registers.reply.push_back(static_cast<std::uint8_t>(i >> 8));
        registers.reply.push_back(static_cast<std::uint8_t>(i));
        registers.values.push_back(i);
    }
    EXPECT_EQ(values_of(registers), registers.values);
    values_case bits{"2000 coils", {0x01, 0x00, 0x00, 0x07, 0xD0}, {0x01, 250}, {}, true};
    for (int i = 0; i < 250; ++i)
        bits.reply.push_back(0x81);
    // 0x81 has its lowest and highest bits set, so the bits at places 0 and 7 of each byte are 1.
    // The pattern reads the same from both ends; the order of the bits is settled by the coils
    // case of the test above.
    for (int i = 0; i < 2000; ++i)
        bits.values.push_back(i % 8 == 0 || i % 8 == 7 ? 1 : 0);
    EXPECT_EQ(values_of(bits), bits.values);
}

// Bits are rounded up to whole bytes, so 10 coils take 2 and 8 inputs take exactly 1, while a
// register takes 2 bytes. A function that is no read gives -1, which a caller has to tell apart
// before using the result as a size.
TEST(function_table, a_read_names_its_data_bytes)
{
    EXPECT_EQ(read_data_bytes(read_coils, 10), 2);
    EXPECT_EQ(read_data_bytes(read_discrete_inputs, 8), 1);
    EXPECT_EQ(read_data_bytes(read_discrete_inputs, 2000), 250);
    EXPECT_EQ(read_data_bytes(read_holding_registers, 3), 6);
    EXPECT_EQ(read_data_bytes(read_input_registers, 125), 250);
    EXPECT_EQ(read_data_bytes(0x10, 3), -1); // a write
    EXPECT_EQ(read_data_bytes(0x41, 3), -1);
}

// What a reply repeats of its request, from the PDUs of the Modbus
// application protocol's examples.
TEST(function_table, a_reply_repeats_what_its_row_says)
{
    struct answer_case {
        const char* name;
        bytes request;
        bytes reply;
        bool answers;
    };
    // PDUs carry neither unit nor CRC. This one asks for 3 registers, so a matching reply must
    // announce 6 data bytes.
    const bytes read = {0x03, 0x00, 0x6B, 0x00, 0x03};
    const bytes identify = {0x2B, 0x0E, 0x01, 0x00};
    // The two identification objects cases rest on walking the objects: seven bytes of header,
    // then id 00, length 01 and 'A' end the PDU at 10 bytes. The 'B' after that belongs to no
    // object, so the reply is refused. For diagnostics the sub-function alone is compared, and the
    // data word may differ.
    const answer_case cases[] = {
        {"read: the byte count of the quantity", read, {0x03, 0x06, 0, 1, 0, 2, 0, 3}, true},
        {"read: another byte count", read, {0x03, 0x04, 0, 1, 0, 2}, false},
        {"read: another function", read, {0x04, 0x06, 0, 1, 0, 2, 0, 3}, false},
        {"read: an exception is no reply in form", read, {0x83, 0x02}, false},
        {"single write: the request", {0x06, 0x00, 0x01, 0x00, 0x03},
         {0x06, 0x00, 0x01, 0x00, 0x03}, true},
        {"single write: another value", {0x06, 0x00, 0x01, 0x00, 0x03},
         {0x06, 0x00, 0x01, 0x00, 0x04}, false},
        {"write multiple: start and quantity", {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0, 10, 1, 2},
         {0x10, 0x00, 0x01, 0x00, 0x02}, true},
        {"write multiple: another quantity", {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0, 10, 1, 2},
         {0x10, 0x00, 0x01, 0x00, 0x01}, false},
        {"diagnostics: the sub-function", {0x08, 0x00, 0x0B, 0x00, 0x00},
         {0x08, 0x00, 0x0B, 0x00, 0x2A}, true},
        {"identification: the read code", identify,
         {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 'A'}, true},
        {"identification: another read code", identify,
         {0x2B, 0x0E, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 'A'}, false},
        {"identification: objects short of the end", identify,
         {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 'A', 'B'}, false},
        {"server id: any count", {0x11}, {0x11, 0x02, 0x0A, 0xFF}, true},
        {"a user function: never", {0x41, 0x00}, {0x41, 0x00}, false},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answers_request(c.request.data(), static_cast<int>(c.request.size()),
                                  c.reply.data(), static_cast<int>(c.reply.size())),
                  c.answers);
    }
    // Both PDUs begin with 0x2B, so the function code does not settle the answer: the MEI type
    // behind it does. With 0E the reply's length can be worked out from its objects, with 0D it
    // cannot.
    EXPECT_TRUE(reply_length_told(identify.data(), 4));
    const bytes canopen = {0x2B, 0x0D, 0x00, 0x00};
    EXPECT_FALSE(reply_length_told(canopen.data(), 4));
}

} // namespace
