/*
 * Turns the result of an exchange into a slave_answer and writes that as text. answer_of() takes
 * register values, heard_answer_of() packed bits as well; write_answer() writes either, and
 * write_heard_answer() puts the function before it, or the span where no values follow. The print
 * functions build their line on stdout piece by piece and flush through `out` once the newline is
 * in.
 */
#include "report/found.h"

#include "common/escape.h"
#include "report/identity_text.h"
#include "report/setting_text.h"

slave_answer answer_of(int start_register, const exchange_result& result)
{
    // Only the entries of `values` that value_count covers are set; the rest stay indeterminate
    // and must not be read.
    slave_answer answer;
    answer.start_register = start_register;
    answer.exception = result.outcome == exchange_outcome::exception_reply;
    answer.exception_code = answer.exception ? result.exception_code : 0;
    answer.bits = false;
    answer.value_count = answer.exception ? 0 : result.value_count;
    for (int i = 0; i < answer.value_count; ++i)
        answer.values[i] = result.values[i];
    return answer;
}

slave_answer heard_answer_of(const exchange_kind& kind, const exchange_result& result)
{
    slave_answer answer;
    answer.start_register = kind.span.start;
    answer.exception = result.outcome == exchange_outcome::exception_reply;
    answer.exception_code = answer.exception ? result.exception_code : 0;
    answer.bits =
        kind.span.field == request_field::coils || kind.span.field == request_field::inputs;
    answer.value_count = answer.exception ? 0 : result.value_count;
    // Bits come 16 to a word, rounded up so that a part-filled last word is copied too: 20 bits
    // give (20 + 15) / 16 = 2 words.
    const int words = answer.bits ? (answer.value_count + 15) / 16 : answer.value_count;
    for (int i = 0; i < words; ++i)
        answer.values[i] = result.values[i];
    return answer;
}

void write_answer(std::FILE* out, const slave_answer& answer)
{
    if (answer.exception)
        std::fprintf(out, " exception %d (%s)", answer.exception_code,
                     exception_name(answer.exception_code));
    for (int i = 0; i < answer.value_count; ++i) {
        // Bit i sits in word i / 16, lowest bit first: i = 17 reads bit 1 of word 1. The shift
        // binds tighter than the &.
        const unsigned value =
            answer.bits ? answer.values[i / 16] >> (i % 16) & 1U : unsigned{answer.values[i]};
        // Widened before the addition, so that a start near the top of int cannot overflow.
        std::fprintf(out, " [%lld]=%u", static_cast<long long>(answer.start_register) + i, value);
    }
}

namespace {

// " for registers 10-19" and the like; nothing for a function whose request
// names no span.
void write_span(std::FILE* out, const request_span& span)
{
    const char* one = nullptr;
    const char* many = nullptr;
    switch (span.field) {
    case request_field::none: return;
    case request_field::subfunction: std::fprintf(out, " for sub-function %d", span.start); return;
    case request_field::coils: one = "coil", many = "coils"; break;
    case request_field::inputs: one = "input", many = "inputs"; break;
    case request_field::registers: one = "register", many = "registers"; break;
    }
    // The last number is inclusive: start 100 with quantity 3 gives 100-102. A quantity of 0 or 1
    // names the start alone.
    if (span.quantity <= 1)
        std::fprintf(out, " for %s %d", one, span.start);
    else
        std::fprintf(out, " for %s %d-%lld", many, span.start,
                     static_cast<long long>(span.start) + span.quantity - 1);
}

} // namespace

void write_heard_answer(std::FILE* out, const exchange_kind& kind, const slave_answer& answer)
{
    if (answer.exception) {
        std::fprintf(out, " exception %d (%s) to function %d", answer.exception_code,
                     exception_name(answer.exception_code), kind.function);
        write_span(out, kind.span);
        return;
    }
    std::fprintf(out, " function %d", kind.function);
    // Values are written with their own numbers, so the span is needed only when there are none.
    if (answer.value_count == 0) {
        write_span(out, kind.span);
        return;
    }
    std::fputc(',', out);
    write_answer(out, answer);
}

void print_found_slave(standard_output& out, int address, const line_setting& line,
                       const char* port, const slave_answer& answer)
{
    if (port != nullptr) {
        char shown[512];
        std::printf("Found slave %3d at %s on %s:", address, text_of(line).text,
                    escape_text(port, shown, sizeof shown));
    } else
        std::printf("Found slave %3d at %s:", address, text_of(line).text);
    write_answer(stdout, answer);
    std::putchar('\n');
    flush_results(out);
}

void print_identity(standard_output& out, int address, const device_identity& identity)
{
    char text[identity_text_size];
    std::printf("Identity of slave %3d: %s\n", address,
                format_identity(identity, text, sizeof text));
    flush_results(out);
}
