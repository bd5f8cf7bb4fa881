// A word of the command line that stands for a value (--noise between,
// id_fault=mei), looked up in a table of the words allowed.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace sim {

template <typename Value> struct Named {
    const char* name;
    Value value;
};

template <typename Value, std::size_t N>
std::optional<Value> find_named(const std::array<Named<Value>, N>& table, std::string_view name)
{
    for (const Named<Value>& entry : table)
        if (entry.name == name)
            return entry.value;
    return std::nullopt;
}

} // namespace sim
