#pragma once

// A table of the spellings a kind is stored or sent with, and the two lookups over it.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace TavikServices {

template <class Kind>
struct Spelling {
    Kind kind;
    std::string_view name;
};

// The spelling of `kind`; empty for a kind outside the table.
template <class Kind, std::size_t N>
constexpr std::string_view nameOf(const std::array<Spelling<Kind>, N>& table, Kind kind) {
    for (const auto& entry : table)
        if (entry.kind == kind) return entry.name;
    return {};
}

// The kind `name` spells, exactly; none for a name outside the table.
template <class Kind, std::size_t N>
constexpr std::optional<Kind> kindOf(const std::array<Spelling<Kind>, N>& table, std::string_view name) {
    for (const auto& entry : table)
        if (entry.name == name) return entry.kind;
    return std::nullopt;
}

} // namespace TavikServices
