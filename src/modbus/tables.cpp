/*
 * Picks a table's read function and its limit per read by plain case distinction, with no state.
 */
#include "modbus/tables.h"

#include "modbus/rtu_frame.h"

std::uint8_t read_function_of(modbus_table table)
{
    switch (table) {
    case modbus_table::holding: return read_holding_registers;
    case modbus_table::input: return read_input_registers;
    case modbus_table::coils: return read_coils;
    case modbus_table::discrete: return read_discrete_inputs;
    }
    // Reached only by a value outside the enumerators; every path must return a function.
    return read_holding_registers;
}

bool holds_bits(modbus_table table)
{
    return table == modbus_table::coils || table == modbus_table::discrete;
}

int most_per_read(modbus_table table)
{
    return holds_bits(table) ? most_bits_per_read : most_registers_per_read;
}
