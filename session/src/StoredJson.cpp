/*
 * Reads typed members out of a parsed JSON object for the stored records. Each public reader finds
 * the member through present() or required(), then hands it to one converter that checks its type.
 * A wrong type throws a JsonError naming the member, for optional members too. Whole numbers pass
 * through the sign and magnitude form of Whole, so that a value out of range can be told from one
 * of the wrong type: the first gives a fallback or none, the second throws.
 */
#include "StoredJson.hpp"

#include <cmath>
#include <limits>

#include "Records/RecordCoding.hpp"

namespace TavikSession::StoredJson {
namespace {

using TavikServices::JsonError;

[[noreturn]] void missing(std::string_view name) { throw JsonError("Missing member \"" + std::string(name) + "\""); }

[[noreturn]] void mistyped(std::string_view name, std::string_view expected) {
    throw JsonError("Member \"" + std::string(name) + "\" is not " + std::string(expected));
}

// Goes through present(), so a member stored as null is reported as missing. The reference points
// into `object` and lasts no longer than it.
const JSON& required(const JSON::Object& object, std::string_view name) {
    const JSON* json = present(object, name);
    if (!json) missing(name);
    return *json;
}

// The number as a whole number when it is one; none when it does not fit 64 bits; throws for a
// number with a fraction or a value that is not a number.
struct Whole {
    // False means the number lies outside 64 bits; the other two fields then say nothing.
    bool fits = false;
    bool negative = false;
    // Unsigned, because the size of INT64_MIN, 2^63, does not fit a signed 64-bit integer.
    std::uint64_t magnitude = 0;
};

// The unsigned form is asked for first, so the signed branch can mark its value negative without
// testing the sign.
Whole whole(const JSON& json, std::string_view name) {
    if (const std::uint64_t* u = json.asUint()) return Whole{true, false, *u};
    // For -5 this computes -(-5 + 1) = 4, then adds 1 to get 5. For INT64_MIN the negation gives
    // 2^63 - 1, and the last 1 is added after the cast to unsigned.
    if (const std::int64_t* i = json.asInt()) {
        // Two's complement magnitude of a negative value, without overflowing on INT64_MIN.
        return Whole{true, true, static_cast<std::uint64_t>(-(*i + 1)) + 1};
    }
    // The bound sits just under 2^63, about 9.22e18. So 1e30 comes back as not fitting, while 2.5
    // throws.
    if (const double* d = json.asDouble()) {
        // The reading core turns every whole number within 64 bits into an integer: a double here
        // is either outside that range or has a fraction.
        if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return Whole{};
        mistyped(name, "a whole number");
    }
    mistyped(name, "a number");
}

std::optional<std::int64_t> toInt64(const Whole& w) {
    if (!w.fits) return std::nullopt;
    if (!w.negative) {
        // Compared as unsigned before the cast, so a value from 2^63 upwards gives none instead of
        // turning negative.
        if (w.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(w.magnitude);
    }
    // The negative range reaches one further than the positive one: 2^63 is allowed here and
    // refused above. It is returned as the minimum directly, since casting it to signed and
    // negating it would overflow.
    if (w.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return w.magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               ? std::numeric_limits<std::int64_t>::min()
               : -static_cast<std::int64_t>(w.magnitude);
}

// Takes integers as well as doubles, so 6 and 6.0 read alike. Integers beyond 2^53 may be rounded.
double number(const JSON& json, std::string_view name) {
    if (const double* d = json.asDouble()) return *d;
    if (const std::uint64_t* u = json.asUint()) return static_cast<double>(*u);
    if (const std::int64_t* i = json.asInt()) return static_cast<double>(*i);
    mistyped(name, "a number");
}

std::string string(const JSON& json, std::string_view name) {
    const std::string* text = json.asString();
    if (!text) mistyped(name, "a string");
    return *text;
}

bool boolean(const JSON& json, std::string_view name) {
    const bool* flag = json.asBool();
    if (!flag) mistyped(name, "a boolean");
    return *flag;
}

} // namespace

// The result refers into `json`, which must outlive it. `record` is used only in the error text.
const JSON::Object& object(const JSON& json, std::string_view record) {
    const JSON::Object* result = json.asObject();
    if (!result) throw JsonError(std::string(record) + " is not a JSON object");
    return *result;
}

// A null value counts as absent, so an optional member may be stored as null or left out with the
// same result.
const JSON* present(const JSON::Object& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->second.isNull()) return nullptr;
    return &it->second;
}

std::string requiredString(const JSON::Object& object, std::string_view name) { return string(required(object, name), name); }

bool requiredBool(const JSON::Object& object, std::string_view name) { return boolean(required(object, name), name); }

double requiredDouble(const JSON::Object& object, std::string_view name) { return number(required(object, name), name); }

// An empty array is accepted and gives an empty list. One element that is not a string refuses the
// whole member, and the error names the member, not the element.
std::vector<std::string> requiredStrings(const JSON::Object& object, std::string_view name) {
    const JSON::Array* array = required(object, name).asArray();
    if (!array) mistyped(name, "an array of strings");
    std::vector<std::string> result;
    result.reserve(array->size());
    for (const JSON& element : *array) {
        const std::string* text = element.asString();
        if (!text) mistyped(name, "an array of strings");
        result.push_back(*text);
    }
    return result;
}

// The fallback covers only a whole number outside the signed 64-bit range; a missing member, a
// fraction or another type still throws.
std::int64_t requiredInt64(const JSON::Object& object, std::string_view name, std::int64_t fallback) {
    return toInt64(whole(required(object, name), name)).value_or(fallback);
}

// Absence gives none, but a present value of the wrong type throws, as in the other optional
// readers.
std::optional<std::string> optionalString(const JSON::Object& object, std::string_view name) {
    const JSON* json = present(object, name);
    if (!json) return std::nullopt;
    return string(*json, name);
}

std::optional<bool> optionalBool(const JSON::Object& object, std::string_view name) {
    const JSON* json = present(object, name);
    if (!json) return std::nullopt;
    return boolean(*json, name);
}

std::optional<double> optionalDouble(const JSON::Object& object, std::string_view name) {
    const JSON* json = present(object, name);
    if (!json) return std::nullopt;
    return number(*json, name);
}

// Without a fallback, a number too large for the type gives none, which a caller cannot tell from
// an absent member.
std::optional<std::int64_t> optionalInt64(const JSON::Object& object, std::string_view name) {
    const JSON* json = present(object, name);
    if (!json) return std::nullopt;
    return toInt64(whole(*json, name));
}

std::optional<std::uint32_t> optionalUInt32(const JSON::Object& object, std::string_view name) {
    const JSON* json = present(object, name);
    if (!json) return std::nullopt;
    Whole w = whole(*json, name);
    // 4294967295 is the largest value accepted; 4294967296 and -1 give none. The range test must
    // come before the cast, which would silently drop the upper bits.
    if (!w.fits || w.negative || w.magnitude > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(w.magnitude);
}

} // namespace TavikSession::StoredJson
