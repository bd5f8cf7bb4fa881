/*
 * Turns a comma-separated option value into a list of baud rates, line formats or framings, in the
 * order typed and without repeats. Each list reader takes entries one at a time through
 * next_entry, which copies them into the caller's scratch buffer, then checks the copy and appends
 * it if it is new. A null result means the whole text was read; otherwise the result is scratch
 * itself, holding the refused entry, and lasts no longer than that buffer. Entries accepted before
 * the refusal are already in the list by then.
 */
#include "cli/line_lists.h"

#include "port/baud_table.h"

#include <cstring>
#include <strings.h>

namespace {

static_assert(baud_table_size <= max_listed_settings, "a list holds every baud rate once");
// The choices are character arrays, so sizeof less one drops the closing zero. Parity letters
// differing only in case share one place.
static_assert((sizeof format_data_bits - 1) * (sizeof format_parities - 1)
                      * (sizeof format_stop_bits - 1)
                  <= max_listed_settings,
              "a list holds every format once");

// Copies the entry that begins at `text` (up to a comma or the end) into
// `scratch` and returns where the next one begins, or nullptr at the end.
const char* next_entry(const char* text, char* scratch, int scratch_size)
{
    const char* comma = std::strchr(text, ',');
    const std::size_t length =
        comma != nullptr ? static_cast<std::size_t>(comma - text) : std::strlen(text);
    // A longer entry is cut to fit, so scratch_size must be at least 1. With the 64 bytes the
    // command line passes, a cut entry still has 63 characters, too many for any reader here to
    // accept.
    const std::size_t kept = length < static_cast<std::size_t>(scratch_size - 1)
                                 ? length
                                 : static_cast<std::size_t>(scratch_size - 1);
    std::memcpy(scratch, text, kept);
    scratch[kept] = '\0';
    // After a trailing comma this points at the closing zero, not null: "9600," yields a second,
    // empty entry, which is refused.
    return comma != nullptr ? comma + 1 : nullptr;
}

bool read_baud(const char* entry, int& baud)
{
    long value = 0;
    // Seven digits keep the value at 9999999 or less, so neither long nor int can overflow.
    if (*entry == '\0' || std::strlen(entry) > 7)
        return false;
    for (const char* p = entry; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    baud = static_cast<int>(value);
    // A leading zero is refused even when the value is a known rate, as in "09600".
    return listed_baud(baud) && entry[0] != '0';
}

char upper(unsigned char letter)
{
    return static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
}

// Whether `character` is one of `choices`; the zero byte is none of them.
bool one_of(const char* choices, char character)
{
    return character != '\0' && std::strchr(choices, character) != nullptr;
}

bool read_format(const char* entry, line_setting& format)
{
    // Exactly three characters, whereas -d also takes longer text.
    if (std::strlen(entry) != 3)
        return false;
    const char data = entry[0];
    const char parity = entry[1];
    const char stop = entry[2];
    if (!one_of(format_data_bits, data) || !one_of(format_parities, upper(parity))
        || !one_of(format_stop_bits, stop))
        return false;
    // The parity letter is kept as typed, so comparisons must ignore its case.
    format = line_setting{0, data - '0', static_cast<unsigned char>(parity), stop - '0', nullptr};
    return true;
}

bool already_listed(const int* bauds, int count, int baud)
{
    for (int i = 0; i < count; ++i)
        if (bauds[i] == baud)
            return true;
    return false;
}

bool already_listed(const line_setting* formats, int count, const line_setting& format)
{
    // "8e1,8E1" leaves one format, with the first spelling.
    for (int i = 0; i < count; ++i)
        if (formats[i].data_bits == format.data_bits && formats[i].stop_bits == format.stop_bits
            && upper(formats[i].parity) == upper(format.parity))
            return true;
    return false;
}

bool read_framing(const char* entry, line_framing& framing)
{
    if (strcasecmp(entry, "rtu") == 0)
        framing = line_framing::rtu;
    else if (strcasecmp(entry, "ascii") == 0)
        framing = line_framing::ascii;
    else
        return false;
    return true;
}

} // namespace

bool listed_baud(int baud)
{
    return speed_code(baud, true) != B0;
}

const char* read_baud_list(const char* text, int (&bauds)[max_listed_settings], int& count,
                           char* scratch, int scratch_size)
{
    count = 0;
    for (const char* rest = text; rest != nullptr;) {
        rest = next_entry(rest, scratch, scratch_size);
        int baud = 0;
        if (!read_baud(scratch, baud))
            return scratch;
        // Every rate a list may hold fits once, so a new one always does.
        if (!already_listed(bauds, count, baud))
            bauds[count++] = baud;
    }
    return nullptr;
}

const char* read_format_list(const char* text, line_setting (&formats)[max_listed_settings],
                             int& count, char* scratch, int scratch_size)
{
    count = 0;
    for (const char* rest = text; rest != nullptr;) {
        rest = next_entry(rest, scratch, scratch_size);
        line_setting format{};
        if (!read_format(scratch, format))
            return scratch;
        if (!already_listed(formats, count, format))
            formats[count++] = format;
    }
    return nullptr;
}

const char* read_framing_list(const char* text, line_framing (&framings)[max_framings], int& count,
                              char* scratch, int scratch_size)
{
    // Starting from zero replaces the default rtu, so "ascii" alone leaves just ascii, and a
    // repeated option replaces the earlier list.
    count = 0;
    for (const char* rest = text; rest != nullptr;) {
        rest = next_entry(rest, scratch, scratch_size);
        line_framing framing{};
        if (!read_framing(scratch, framing))
            return scratch;
        bool listed = false;
        for (int i = 0; i < count; ++i)
            listed = listed || framings[i] == framing;
        if (!listed)
            framings[count++] = framing;
    }
    return nullptr;
}
