// The four tables of a Modbus device's data model and the read function of
// each: holding registers (function 3), input registers (4), coils (1) and
// discrete inputs (2). Pure.
#pragma once

#include <cstdint>

enum class modbus_table { holding, input, coils, discrete };

constexpr int modbus_table_count = 4;

// The most that one read may ask for: 125 registers (250 data bytes) or
// 2000 bits, as the Modbus application protocol limits them.
constexpr int most_registers_per_read = 125;
constexpr int most_bits_per_read = 2000;

// Every address of a table: 0 to 65535.
constexpr int table_address_count = 65536;

// Addresses `first` to `last` of one table, both included.
struct address_range {
    std::uint16_t first;
    std::uint16_t last;
};

std::uint8_t read_function_of(modbus_table table);

// Coils and discrete inputs are bits; the other two are 16-bit registers.
bool holds_bits(modbus_table table);

// 125 for a table of registers, 2000 for one of bits.
int most_per_read(modbus_table table);
