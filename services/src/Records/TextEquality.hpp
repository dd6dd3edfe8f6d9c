#pragma once

// Equality of a record's text fields: canonical equivalence; an absent text equals only an absent one.

#include <optional>
#include <string>

#include "Records/Json.hpp"

namespace TavikServices {

inline bool textEqual(const std::string& a, const std::string& b) { return canonicallyEqual(a, b); }

inline bool textEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || canonicallyEqual(*a, *b);
}

} // namespace TavikServices
