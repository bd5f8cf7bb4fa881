#include "report/found.h"

#include "common/escape.h"
#include "report/identity_text.h"
#include "report/setting_text.h"

slave_answer answer_of(int start_register, const exchange_result& result)
{
    slave_answer answer;
    answer.start_register = start_register;
    answer.exception = result.outcome == exchange_outcome::exception_reply;
    answer.exception_code = answer.exception ? result.exception_code : 0;
    answer.value_count = answer.exception ? 0 : result.value_count;
    for (int i = 0; i < answer.value_count; ++i)
        answer.values[i] = result.values[i];
    return answer;
}

void write_answer(std::FILE* out, const slave_answer& answer)
{
    if (answer.exception)
        std::fprintf(out, " exception %d (%s)", answer.exception_code,
                     exception_name(answer.exception_code));
    for (int i = 0; i < answer.value_count; ++i)
        std::fprintf(out, " [%lld]=%u", static_cast<long long>(answer.start_register) + i,
                     unsigned{answer.values[i]});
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
