// A slave found: the line on standard output that says so, flushed at once
// so that whatever reads the pipe sees each slave the moment it answers,
// and its identity. The answer's text (values or exception) is written here
// once, for this line and for the results table.
#pragma once

#include "common/line_setting.h"
#include "modbus/device_identity.h"
#include "modbus/exchange_result.h"
#include "report/output.h"

#include <cstdint>
#include <cstdio>

// What a slave answered: register values counted from the start register
// (in full, although the request carried 16 bits), or an exception code
// (which may be 0, so the flag alone says so).
struct slave_answer {
    int start_register;
    bool exception;
    int exception_code;
    int value_count;
    std::uint16_t values[max_register_count];
};

slave_answer answer_of(int start_register, const exchange_result& result);

// " exception N (NAME)" or " [R]=V [R+1]=V ...".
void write_answer(std::FILE* out, const slave_answer& answer);

// "Found slave %3d at SETTING: ..." on standard output; with several ports
// swept at once, "Found slave %3d at SETTING on PORT: ..." (`port` not null).
void print_found_slave(standard_output& out, int address, const line_setting& line,
                       const char* port, const slave_answer& answer);

// "Identity of slave %3d: ..." on standard output.
void print_identity(standard_output& out, int address, const device_identity& identity);
