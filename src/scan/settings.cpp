#include "scan/settings.h"

#include <cstring>

const char* field_at(const char* list, int index)
{
    const char* p = list;
    for (int field = 0;; ++field) {
        p += std::strspn(p, ",");
        if (*p == '\0')
            return nullptr;
        if (field == index)
            return p;
        p += std::strcspn(p, ",");
    }
}

void for_each_unscanned_port(const scan_settings& settings, standard_output& out,
                             void (*report)(standard_output& out, const char* port,
                                            std::size_t length))
{
    for (const char* field = settings.unscanned_listed_ports; field != nullptr;
         field = field_at(field, 1))
        report(out, field, std::strcspn(field, ","));
    for (int i = 0; i < settings.unscanned_argument_count; ++i)
        report(out, settings.unscanned_arguments[i], std::strlen(settings.unscanned_arguments[i]));
}
