/*
 * Formats a setting into a fixed buffer returned by value; a network label replaces baud and
 * format, and snprintf cuts what does not fit.
 */
#include "report/setting_text.h"

#include <cstdio>

setting_text text_of(const line_setting& line)
{
    setting_text shown{};
    if (line.network != nullptr)
        std::snprintf(shown.text, sizeof shown.text, "%s", line.network);
    else
        std::snprintf(shown.text, sizeof shown.text, "%d-%c%c%c%s", line.baud, data_bits_char(line),
                      parity_char(line), stop_bits_char(line),
                      line.framing == line_framing::ascii ? "-ASCII" : "");
    return shown;
}
