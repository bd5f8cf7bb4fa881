/*
 * Checks request frames byte by byte, and exception codes for their text and gateway flag, each
 * against a table of literal values. Frames pass through a helper that turns the builder's output
 * array into a vector, so a whole frame is compared at once. The expected bytes, checksum
 * included, are written out and not computed, so a mistake in the builder cannot repeat itself in
 * the expectation.
 */
#include "modbus/rtu_frame.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

bytes request_for(int address, int start_register, int register_count,
                  std::uint8_t function = read_holding_registers)
{
    std::uint8_t request[request_size];
    build_read_request(address, register_query{function, start_register, register_count}, request);
    // The copy outlives the local array and gives EXPECT_EQ a type it can compare and print.
    return bytes(request, request + request_size);
}

} // namespace

TEST(ReadRequest, BytesOnTheWire)
{
    // Register and count go high byte first, the CRC low byte first: register 107 is 00 6B, and
    // CRC 0A84 ends the first frame as 84 0A. Rows that leave out the last member take
    // read_holding_registers from its initializer.
    const struct {
        int address, start_register, register_count;
        bytes wire;
        std::uint8_t function = read_holding_registers;
    } cases[] = {
        {1, 0, 1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {17, 107, 3, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
        // -1 goes out as FFFF; only the low 16 bits of a larger register go.
        {1, -1, 1, {0x01, 0x03, 0xFF, 0xFF, 0x00, 0x01, 0x84, 0x2E}},
        {1, 65536 + 0x0102, 1, {0x01, 0x03, 0x01, 0x02, 0x00, 0x01, 0x24, 0x36}},
        {247, 0, 125, {0xF7, 0x03, 0x00, 0x00, 0x00, 0x7D, 0x91, 0x7D}},
        // Read Input Registers differs in the function code alone.
        {1, 0, 1, {0x01, 0x04, 0x00, 0x00, 0x00, 0x01, 0x31, 0xCA}, read_input_registers},
        {17, 8, 2, {0x11, 0x04, 0x00, 0x08, 0x00, 0x02, 0xF2, 0x99}, read_input_registers},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_for(c.address, c.start_register, c.register_count, c.function), c.wire)
            << c.address << " " << c.start_register << " " << c.register_count;
}

TEST(ExceptionNames, StandardCodesAndTheRest)
{
    // Codes 7 and 9 lie among the named ones yet get the fallback text; 0 and 12 are just outside
    // them, and 255 is the largest a byte holds.
    const struct {
        int code;
        const char* name;
        bool gateway;
    } cases[] = {
        {1, "illegal function", false},
        {2, "illegal data address", false},
        {3, "illegal data value", false},
        {4, "server device failure", false},
        {5, "acknowledge", false},
        {6, "server device busy", false},
        {7, "unknown exception", false},
        {8, "memory parity error", false},
        {9, "unknown exception", false},
        {10, "gateway path unavailable", true},
        {11, "gateway target device failed to respond", true},
        {0, "unknown exception", false},
        {12, "unknown exception", false},
        {255, "unknown exception", false},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(exception_name(c.code), c.name) << c.code;
        EXPECT_EQ(gateway_exception(c.code), c.gateway) << c.code;
    }
}
