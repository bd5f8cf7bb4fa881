/*
 * Answers questions about the settings without changing or copying them. Comma-separated lists are
 * walked in place, so a field found by field_at runs on into the rest of its list, and its length
 * has to be measured up to the next comma.
 */
#include "scan/settings.h"

#include "port/same_port.h"
#include "report/usage.h"

#include <cstring>

const char* field_at(const char* list, int index)
{
    const char* p = list;
    for (int field = 0;; ++field) {
        // A run of commas counts as one separator: in ",a,,b" field 0 is "a" and field 1 is "b".
        p += std::strspn(p, ",");
        if (*p == '\0')
            return nullptr;
        if (field == index)
            return p;
        p += std::strcspn(p, ",");
    }
}

namespace {

// The framings swept, as the run's first line names them.
const char* framings_named(const scan_settings& s)
{
    // The first framing is read only when the count is 1; an empty list is named RTU.
    if (s.framing_count < 2)
        return s.framing_count == 1 && s.framings[0] == line_framing::ascii ? "ASCII" : "RTU";
    return s.framings[0] == line_framing::rtu ? "RTU and ASCII" : "ASCII and RTU";
}

} // namespace

scan_outline outline_of(const scan_settings& s)
{
    return scan_outline{s.first_address,  s.last_address,    s.timeout_ms,     s.register_count,
                        s.start_register, s.input_registers, framings_named(s)};
}

void for_each_unscanned_port(const scan_settings& settings, standard_output& out,
                             void (*report)(standard_output& out, const char* port,
                                            std::size_t length))
{
    // Field 0 of the remaining text is the current port itself, so index 1 steps to the next one.
    for (const char* field = settings.unscanned_listed_ports; field != nullptr;
         field = field_at(field, 1))
        report(out, field, std::strcspn(field, ","));
    for (int i = 0; i < settings.unscanned_argument_count; ++i)
        report(out, settings.unscanned_arguments[i], std::strlen(settings.unscanned_arguments[i]));
}

bool each_port_named_once(const scan_settings& settings)
{
    if (!settings.parallel)
        return true;
    // Compares each pair once, stopping at the first match: for a, b, a it is found at later = 2,
    // earlier = 0.
    for (int later = 1; later < settings.port_count; ++later)
        for (int earlier = 0; earlier < later; ++earlier)
            if (same_port(settings.ports[earlier], settings.ports[later])) {
                say_port_named_twice(settings.ports[earlier], settings.ports[later]);
                return false;
            }
    return true;
}
