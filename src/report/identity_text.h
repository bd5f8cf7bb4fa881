// The text shown for what a device says it is. Pure.
#pragma once

#include "modbus/device_identity.h"

#include <cstddef>

// The text after "Identity of slave %3d: ": the objects present with their
// labels (vendor "...", product "...", ...), or "server id 0A FF 41", or
// "not available". Every byte below 0x20 or above 0x7E, the double quote
// and the backslash is written as \xHH. Returns `out`.
const char* format_identity(const device_identity& identity, char* out, std::size_t size);

// Enough for seven objects of the longest, each byte escaped.
constexpr std::size_t identity_text_size =
    identity_object_count * (4 * max_identity_bytes + 20) + 1;
