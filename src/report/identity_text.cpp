/*
 * Builds the one-line text for what a device says it is, in a buffer the caller owns.
 * format_identity() picks the form by where the identity came from, and the two longer forms grow
 * through append(), which keeps the buffer terminated after each piece.
 */
#include "report/identity_text.h"

#include "common/escape.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* object_labels[identity_object_count] = {
    "vendor", "product", "revision", "url", "name", "model", "application",
};

// Appends `text` to out[used..]; false once it does not fit.
bool append(char* out, std::size_t size, std::size_t& used, const char* text)
{
    const std::size_t length = std::strlen(text);
    // The 1 is for the terminator, so an exact fit passes. A piece that does not fit leaves the
    // text before it untouched.
    if (used + length + 1 > size)
        return false;
    std::memcpy(out + used, text, length + 1);
    used += length;
    return true;
}

void format_objects(const device_identity& identity, char* out, std::size_t size)
{
    std::size_t used = 0;
    out[0] = '\0';
    for (int id = 0; id < identity_object_count; ++id) {
        const identity_object& object = identity.objects[id];
        if (!object.present)
            continue;
        // Room for each byte as \xHH, four characters, and the terminator.
        char shown[4 * max_identity_bytes + 1];
        escape_bytes(object.bytes, static_cast<std::size_t>(object.length), shown, sizeof shown);
        // An empty text so far marks the first object shown, which need not be object 0.
        if (!append(out, size, used, used == 0 ? "" : ", ")
            || !append(out, size, used, object_labels[id]) || !append(out, size, used, " \"")
            || !append(out, size, used, shown) || !append(out, size, used, "\""))
            return;
    }
}

void format_server_id(const device_identity& identity, char* out, std::size_t size)
{
    std::size_t used = 0;
    out[0] = '\0';
    if (!append(out, size, used, "server id"))
        return;
    for (int i = 0; i < identity.server_id_length; ++i) {
        // A space, two digits and the terminator.
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", identity.server_id[i]);
        if (!append(out, size, used, hex))
            return;
    }
}

} // namespace

const char* format_identity(const device_identity& identity, char* out, std::size_t size)
{
    switch (identity.source) {
    case identity_source::objects: format_objects(identity, out, size); break;
    case identity_source::server_id: format_server_id(identity, out, size); break;
    case identity_source::none: std::snprintf(out, size, "not available"); break;
    }
    return out;
}
