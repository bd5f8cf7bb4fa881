#include "cli/map_options.h"

#include "report/map_messages.h"
#include "report/usage.h"

#include <cstring>

namespace {

constexpr modbus_table every_table[modbus_table_count] = {
    modbus_table::holding, modbus_table::input, modbus_table::coils, modbus_table::discrete};

// The table an entry of `length` bytes names.
bool table_named(const char* entry, std::size_t length, modbus_table& table)
{
    for (modbus_table candidate : every_table) {
        const char* name = table_name(candidate);
        if (std::strlen(name) == length && std::strncmp(name, entry, length) == 0) {
            table = candidate;
            return true;
        }
    }
    return false;
}

bool listed(const map_settings& settings, modbus_table table)
{
    for (int i = 0; i < settings.table_count; ++i)
        if (settings.tables[i] == table)
            return true;
    return false;
}

// An entry of a list, which is not a string of its own, as text to quote:
// a long one cut, as the refusal shows only its start.
struct entry_text {
    char text[64];
};

entry_text text_of_entry(const char* entry, std::size_t length)
{
    entry_text shown;
    const std::size_t kept = length < sizeof shown.text - 1 ? length : sizeof shown.text - 1;
    std::memcpy(shown.text, entry, kept);
    shown.text[kept] = '\0';
    return shown;
}

void say_bad_entry(const char* entry, std::size_t length)
{
    say_table_refused(text_of_entry(entry, length).text, every_table, modbus_table_count);
}

// A whole decimal number of the table's addresses in the `length` bytes
// at `text`, digits only, as the long options are read.
bool read_address(const char* text, std::size_t length, int& value)
{
    long number = 0;
    if (length == 0)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        number = number * 10 + (text[i] - '0');
        if (number > highest_table_address)
            return false;
    }
    value = static_cast<int>(number);
    return true;
}

// "FROM-TO" in the `length` bytes at `text`, FROM no more than TO.
bool read_span(const char* text, std::size_t length, int& first, int& last)
{
    const void* found = std::memchr(text, '-', length);
    if (found == nullptr)
        return false;
    const std::size_t dash = static_cast<std::size_t>(static_cast<const char*>(found) - text);
    return read_address(text, dash, first) && read_address(text + dash + 1, length - dash - 1, last)
           && first <= last;
}

void say_bad_span(const char* entry, std::size_t length)
{
    say_spans_refused(text_of_entry(entry, length).text, most_map_spans, highest_table_address);
}

// Puts first..last among the spans, in order, joined with any it overlaps
// or touches; false when that would make more spans than fit.
bool add_span(map_settings& settings, int first, int last)
{
    address_range joined{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
    address_range kept[most_map_spans];
    int count = 0;
    bool placed = false;
    for (int i = 0; i < settings.span_count; ++i) {
        const address_range& span = settings.spans[i];
        if (span.last + 1 < joined.first) {
            kept[count++] = span;
            continue;
        }
        if (joined.last + 1 < span.first) {
            if (!placed) {
                if (count == most_map_spans)
                    return false;
                kept[count++] = joined;
                placed = true;
            }
            if (count == most_map_spans)
                return false;
            kept[count++] = span;
            continue;
        }
        // They overlap or touch: one span.
        if (span.first < joined.first)
            joined.first = span.first;
        if (span.last > joined.last)
            joined.last = span.last;
    }
    if (!placed) {
        if (count == most_map_spans)
            return false;
        kept[count++] = joined;
    }
    std::memcpy(settings.spans, kept, sizeof kept[0] * static_cast<std::size_t>(count));
    settings.span_count = count;
    return true;
}

} // namespace

void default_map_settings(map_settings& settings)
{
    settings.wanted = false;
    settings.tables[0] = modbus_table::holding;
    settings.table_count = 1;
    settings.spans[0] = address_range{0, highest_table_address};
    settings.span_count = 1;
}

bool read_map_tables(const char* text, map_settings& settings)
{
    settings.table_count = 0;
    for (const char* entry = text;;) {
        const std::size_t length = std::strcspn(entry, ",");
        modbus_table table{};
        if (!table_named(entry, length, table)) {
            say_bad_entry(entry, length);
            return false;
        }
        // Every table fits once, so a new one always does.
        if (!listed(settings, table))
            settings.tables[settings.table_count++] = table;
        if (entry[length] == '\0')
            break;
        entry += length + 1;
    }
    settings.wanted = true;
    return true;
}

bool read_map_range(const char* text, map_settings& settings)
{
    settings.span_count = 0;
    for (const char* entry = text;;) {
        const std::size_t length = std::strcspn(entry, ",");
        int first = 0;
        int last = 0;
        if (!read_span(entry, length, first, last) || !add_span(settings, first, last)) {
            say_bad_span(entry, length);
            return false;
        }
        if (entry[length] == '\0')
            break;
        entry += length + 1;
    }
    settings.wanted = true;
    return true;
}
