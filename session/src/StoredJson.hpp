#pragma once

// Strict reading of the camel-case documents the desktop stores (the session configuration and the
// preferences): members by their exact names, a wrong JSON type fails the whole document with
// JsonError. Stored integers that do not fit their field (too large, negative for an unsigned field,
// or not finite) are not converted: the field keeps its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Records/Json.hpp"

namespace TavikSession::StoredJson {

using TavikServices::JSON;

// The document's object; throws JsonError when `json` is not an object.
const JSON::Object& object(const JSON& json, std::string_view record);

// The member, or nullptr when absent or null.
const JSON* present(const JSON::Object& object, std::string_view name);

// Required members throw JsonError when absent, null or of another type.
std::string requiredString(const JSON::Object& object, std::string_view name);
bool requiredBool(const JSON::Object& object, std::string_view name);
double requiredDouble(const JSON::Object& object, std::string_view name);
std::vector<std::string> requiredStrings(const JSON::Object& object, std::string_view name);
// Out-of-range values give `fallback`.
std::int64_t requiredInt64(const JSON::Object& object, std::string_view name, std::int64_t fallback);

// Optional members read as none when absent or null and throw JsonError for another type.
std::optional<std::string> optionalString(const JSON::Object& object, std::string_view name);
std::optional<bool> optionalBool(const JSON::Object& object, std::string_view name);
std::optional<double> optionalDouble(const JSON::Object& object, std::string_view name);
// Out-of-range values read as none.
std::optional<std::int64_t> optionalInt64(const JSON::Object& object, std::string_view name);
std::optional<std::uint32_t> optionalUInt32(const JSON::Object& object, std::string_view name);

} // namespace TavikSession::StoredJson
