// The four tables of a Modbus device's data model and the read function of
// each: holding registers (function 3), input registers (4), coils (1) and
// discrete inputs (2). Pure.
#pragma once

#include "modbus/function_table.h"

#include <cstdint>

enum class modbus_table { holding, input, coils, discrete };

constexpr int modbus_table_count = 4;

// The most that one read may ask for (function_table.h).
constexpr int most_registers_per_read = max_register_count;
constexpr int most_bits_per_read = max_bit_count;

// Every address of a table: 0 to 65535.
constexpr int table_address_count = 65536;
constexpr int highest_table_address = table_address_count - 1;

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
