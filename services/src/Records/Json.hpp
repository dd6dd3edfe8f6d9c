#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace TavikServices {

// Failure of reading or writing JSON: malformed text, a missing or mistyped key, an integer that
// does not fit its field, a non-finite number on writing.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Texts are equal when they are canonically equivalent (a precomposed and a decomposed accented
// letter are equal).
bool canonicallyEqual(std::string_view a, std::string_view b);

// A JSON document. Numbers keep the case they were built or read with: uint 1, int 1 and double 1
// are three different values.
class JSON {
public:
    using Object = std::map<std::string, JSON, std::less<>>;
    using Array = std::vector<JSON>;

    enum class Kind { object, array, string, uint, int_, double_, bool_, null };

    JSON() = default; // null
    JSON(Object value) : value_(std::move(value)) {}
    JSON(Array value) : value_(std::move(value)) {}

    static JSON object(Object value = {}) { return JSON(std::move(value)); }
    static JSON array(Array value = {}) { return JSON(std::move(value)); }
    static JSON string(std::string value) { return JSON(Storage(std::in_place_type<std::string>, std::move(value))); }
    static JSON uint(std::uint64_t value) { return JSON(Storage(std::in_place_type<std::uint64_t>, value)); }
    static JSON integer(std::int64_t value) { return JSON(Storage(std::in_place_type<std::int64_t>, value)); }
    static JSON number(double value) { return JSON(Storage(std::in_place_type<double>, value)); }
    static JSON boolean(bool value) { return JSON(Storage(std::in_place_type<bool>, value)); }
    static JSON null() { return JSON(); }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }

    // The payload of the given case, or nullptr for another case.
    const Object* asObject() const noexcept { return std::get_if<Object>(&value_); }
    const Array* asArray() const noexcept { return std::get_if<Array>(&value_); }
    const std::string* asString() const noexcept { return std::get_if<std::string>(&value_); }
    const std::uint64_t* asUint() const noexcept { return std::get_if<std::uint64_t>(&value_); }
    const std::int64_t* asInt() const noexcept { return std::get_if<std::int64_t>(&value_); }
    const double* asDouble() const noexcept { return std::get_if<double>(&value_); }
    const bool* asBool() const noexcept { return std::get_if<bool>(&value_); }

    // Member of an object, or nullptr (also for a value that is not an object).
    const JSON* find(std::string_view name) const;
    // Member of an object; throws JsonError naming the missing key.
    const JSON& at(std::string_view name) const;

    // Same case and equal payloads; texts by canonical equivalence, doubles by == (NaN != NaN).
    friend bool operator==(const JSON& a, const JSON& b);

    // Compact JSON text; member names as they are. Throws JsonError for a non-finite double.
    std::string dump() const;

    // Reads one JSON document (surrounding white space allowed; any other byte around it, a NUL or a
    // byte-order mark included, is refused). Whole non-negative numbers that fit
    // 64 bits give uint, negative ones that fit give int, every other number double.
    // Throws JsonError.
    static JSON parse(std::string_view text);

    // The JSON value of a record's JSON form (snake_case keys): written to text, then read back.
    // Defined in Records/RecordCoding.hpp.
    template <class T> static JSON encode(const T& value);

private:
    using Storage = std::variant<Object, Array, std::string, std::uint64_t, std::int64_t, double, bool, std::monostate>;
    explicit JSON(Storage value) : value_(std::move(value)) {}
    Storage value_{std::in_place_type<std::monostate>};
};

} // namespace TavikServices
