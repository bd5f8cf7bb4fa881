// A slave found: the line on standard output that says so, flushed at once
// so that whatever reads the pipe sees each slave the moment it answers,
// and its identity. The answer's text (values or exception) is written here
// once, for this line and for the results table.
#pragma once

#include "common/line_setting.h"
#include "modbus/device_identity.h"
#include "modbus/exchange_result.h"
#include "modbus/frame_pairing.h"
#include "report/output.h"

#include <cstdint>
#include <cstdio>

// What a slave answered: register values counted from the start register
// (in full, although the request carried 16 bits), or bits (a read of coils
// or inputs heard when listening, 16 to a value as exchange_result keeps
// them), or an exception code (which may be 0, so the flag alone says so).
struct slave_answer {
    int start_register;
    bool exception;
    int exception_code;
    bool bits;
    int value_count;
    std::uint16_t values[max_register_count];
};

slave_answer answer_of(int start_register, const exchange_result& result);

// The answer of a kind of exchange heard when listening, numbered from its
// request's start.
slave_answer heard_answer_of(const exchange_kind& kind, const exchange_result& result);

// " exception N (NAME)" or " [R]=V [R+1]=V ..." (a bit as 0 or 1).
void write_answer(std::FILE* out, const slave_answer& answer);

// What a kind of exchange heard when listening answered, for its line and
// its row of the results table: " function F, [R]=V ..." where the reply
// carried values (registers, bits, or the register or coil a single write
// set), " function F for SPAN" where it carried none, or " exception N
// (NAME) to function F for SPAN"; SPAN is "register R", "registers R-S",
// "coil C", "coils C-D", "input I", "inputs I-J" or "sub-function N", and
// is left out for a function whose request names none.
void write_heard_answer(std::FILE* out, const exchange_kind& kind, const slave_answer& answer);

// "Found slave %3d at SETTING: ..." on standard output; with several ports
// swept at once, "Found slave %3d at SETTING on PORT: ..." (`port` not null).
void print_found_slave(standard_output& out, int address, const line_setting& line,
                       const char* port, const slave_answer& answer);

// "Identity of slave %3d: ..." on standard output.
void print_identity(standard_output& out, int address, const device_identity& identity);
