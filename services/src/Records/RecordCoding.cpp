/*
 * Writes JSON text piece by piece and reads JSON values into typed fields with range checks.
 * JsonWriter appends to one string, and each value first passes through separate(), which decides
 * on the comma from the state that keys and open containers leave behind. The scalar readers
 * either set their output or throw JsonError and leave it untouched. As such an error climbs out
 * of nested lists and records, rethrowJsonAt puts the path in front of its message. ObjectReader
 * converts a record's keys once and then looks members up by field name.
 */
#include "Records/RecordCoding.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace TavikServices {
namespace {

const char* kindName(const JSON& json) {
    switch (json.kind()) {
    case JSON::Kind::object: return "an object";
    case JSON::Kind::array: return "an array";
    case JSON::Kind::string: return "a string";
    // The three number kinds share one name, so the integer readers word their own errors for a
    // number of the wrong sign, size or form.
    case JSON::Kind::uint:
    case JSON::Kind::int_:
    case JSON::Kind::double_: return "a number";
    case JSON::Kind::bool_: return "a boolean";
    case JSON::Kind::null: return "null";
    }
    return "a value";
}

template <class T> void appendNumber(std::string& out, T value) {
    // 64 characters hold the longest 64-bit integer and the longest shortest-form double, so the
    // result needs no error check. to_chars ignores the locale, which keeps the decimal sign a
    // point.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

} // namespace

// --- JsonWriter ----------------------------------------------------------------------------------

void JsonWriter::separate() {
    // The value after a key takes no comma, because the key already wrote the one before the pair.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // At the top level first_ is empty and no comma is written. In [1,2] the 1 finds true and
    // clears it, so the 2 gets a comma.
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

void JsonWriter::beginObject() {
    // Must run before the push, so that the comma is decided by the enclosing container and not by
    // the new one.
    separate();
    out_.push_back('{');
    first_.push_back(true);
}

// Needs the object to be the container opened last, since its entry is popped from first_.
void JsonWriter::endObject() {
    out_.push_back('}');
    first_.pop_back();
}

void JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    first_.push_back(true);
}

void JsonWriter::endArray() {
    out_.push_back(']');
    first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    // Writing the name as a string value gives it the comma and the escaping. afterKey_ is set
    // only afterwards, or the name itself would use it up.
    value(name);
    out_.push_back(':');
    afterKey_ = true;
}

void JsonWriter::value(std::string_view text) {
    separate();
    out_.push_back('"');
    for (char ch : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are and not taken for
        // control characters below 0x20.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_.push_back(hex[c >> 4]);
                out_.push_back(hex[c & 0xF]);
            } else {
                out_.push_back(ch);
            }
        }
    }
    out_.push_back('"');
}

void JsonWriter::value(std::uint64_t number) {
    separate();
    appendNumber(out_, number);
}

void JsonWriter::value(std::int64_t number) {
    separate();
    appendNumber(out_, number);
}

void JsonWriter::value(double number) {
    // JSON has no form for NaN or infinity. Checking before separate() means a refused number adds
    // no comma.
    if (!std::isfinite(number)) throw JsonError("Cannot write a non-finite number as JSON");
    separate();
    // A whole double is written without a point: 5.0 becomes "5", which parses back as uint 5.
    appendNumber(out_, number);
}

void JsonWriter::value(float number) {
    // Written as its exact double value, in the double's shortest form (as the engine writes it).
    value(static_cast<double>(number));
}

void JsonWriter::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
}

void JsonWriter::null() {
    separate();
    out_ += "null";
}

void writeJson(JsonWriter& w, const JSON& v) {
    // Objects and arrays go to the map and vector templates, which call this function again for
    // each element.
    switch (v.kind()) {
    case JSON::Kind::object: writeJson(w, *v.asObject()); break;
    case JSON::Kind::array: writeJson(w, *v.asArray()); break;
    case JSON::Kind::string: w.value(std::string_view(*v.asString())); break;
    case JSON::Kind::uint: w.value(*v.asUint()); break;
    case JSON::Kind::int_: w.value(*v.asInt()); break;
    case JSON::Kind::double_: w.value(*v.asDouble()); break;
    case JSON::Kind::bool_: w.value(*v.asBool()); break;
    case JSON::Kind::null: w.null(); break;
    }
}

// --- reading -------------------------------------------------------------------------------------

void throwJsonMismatch(std::string_view expected, const JSON& found) {
    throw JsonError("Expected " + std::string(expected) + ", found " + kindName(found));
}

// Call it only inside a catch block, as the bare throw needs a current exception; anything but a
// JsonError passes through unchanged. A fault in element 2 of a list first becomes "at [2]: ...",
// and the field around it makes that "at captions[2]: ...".
void rethrowJsonAt(std::string_view where) {
    try {
        throw;
    } catch (const JsonError& error) {
        std::string message = error.what();
        std::string prefix = "at ";
        if (message.rfind(prefix, 0) == 0) {
            // Join paths: "at a: ..." + "b" gives "at b.a: ..." (or "at b[0]...").
            std::string rest = message.substr(prefix.size());
            throw JsonError(prefix + std::string(where) + (rest.front() == '[' ? "" : ".") + rest);
        }
        throw JsonError(prefix + std::string(where) + ": " + message);
    }
}

void readJson(const JSON& json, bool& out) {
    const bool* value = json.asBool();
    if (!value) throwJsonMismatch("a boolean", json);
    out = *value;
}

void readJson(const JSON& json, std::uint64_t& out) {
    // Text such as "5.0" passes, since parsing already made it uint; a value built with
    // JSON::number(5.0) is refused.
    if (const auto* value = json.asUint()) {
        out = *value;
        return;
    }
    if (json.asInt()) throw JsonError("Number " + std::to_string(*json.asInt()) + " does not fit an unsigned integer");
    if (json.asDouble()) throw JsonError("Number is not a whole number that fits an unsigned 64-bit integer");
    throwJsonMismatch("a number", json);
}

void readJson(const JSON& json, std::uint32_t& out) {
    std::uint64_t wide = 0;
    // Reading 64 bits first lets 4294967296 be refused instead of wrapping to 0.
    readJson(json, wide);
    if (wide > std::numeric_limits<std::uint32_t>::max())
        throw JsonError("Number " + std::to_string(wide) + " does not fit an unsigned 32-bit integer");
    out = static_cast<std::uint32_t>(wide);
}

void readJson(const JSON& json, std::int64_t& out) {
    if (const auto* value = json.asInt()) {
        out = *value;
        return;
    }
    // Parsed non-negative numbers arrive as uint, so both integer kinds are accepted, up to
    // 9223372036854775807.
    if (const auto* value = json.asUint()) {
        if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw JsonError("Number " + std::to_string(*value) + " does not fit a signed 64-bit integer");
        out = static_cast<std::int64_t>(*value);
        return;
    }
    if (json.asDouble()) throw JsonError("Number is not a whole number that fits a signed 64-bit integer");
    throwJsonMismatch("a number", json);
}

void readJson(const JSON& json, double& out) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
    if (const auto* value = json.asDouble()) out = *value;
    else if (const auto* value = json.asUint()) out = static_cast<double>(*value);
    else if (const auto* value = json.asInt()) out = static_cast<double>(*value);
    else throwJsonMismatch("a number", json);
}

void readJson(const JSON& json, float& out) {
    double wide = 0;
    readJson(json, wide);
    // Past the largest float the value would become infinite.
    if (!(std::fabs(wide) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        // The negated comparison is also true for NaN, so NaN is refused here too.
        std::string message;
        appendNumber(message, wide);
        throw JsonError(message + " is outside the range of a 32-bit float");
    }
    out = static_cast<float>(wide);
}

void readJson(const JSON& json, std::string& out) {
    const std::string* value = json.asString();
    if (!value) throwJsonMismatch("a string", json);
    out = *value;
}

void readJson(const JSON& json, JSON& out) { out = json; }

std::string fieldNameFromKey(std::string_view key) {
    if (key.find('_') == std::string_view::npos) return std::string(key);
    std::size_t first = key.find_first_not_of('_');
    // A key made only of underscores has no name to convert.
    if (first == std::string_view::npos) return std::string(key);
    std::size_t last = key.find_last_not_of('_');
    // "_source_id_" has first = 1 and last = 9: the leading "_" is copied here, the loop adds
    // "sourceId", and the trailing "_" follows at the end.
    std::string out(key.substr(0, first));
    bool upper = false;
    for (std::size_t i = first; i <= last; ++i) {
        char c = key[i];
        if (c == '_') {
            upper = true;
            continue;
        }
        // Only a to z are raised, but the underscore goes in any case: "a_1" gives "a1", and
        // "a__b" gives "aB".
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        upper = false;
        out.push_back(c);
    }
    out.append(key.substr(last + 1));
    return out;
}

// Keeps pointers into json and a view of record, so both must outlive the reader.
ObjectReader::ObjectReader(const JSON& json, std::string_view record) : record_(record) {
    const JSON::Object* object = json.asObject();
    if (!object) throw JsonError(std::string(record) + ": expected an object, found " + kindName(json));
    members_.reserve(object->size());
    for (const auto& [name, value] : *object) members_.emplace_back(fieldNameFromKey(name), &value);
}

const JSON* ObjectReader::member(std::string_view field) const {
    // If two keys convert to the same field, the first in byte order wins: "sourceId" comes before
    // "source_id".
    for (const auto& [name, value] : members_)
        if (name == field) return value;
    return nullptr;
}

// Serves absent and null members alike, and names the field rather than the key as it was sent.
void ObjectReader::missing(std::string_view field) const {
    throw JsonError(std::string(record_) + ": missing required key for field \"" + std::string(field) + "\"");
}

} // namespace TavikServices
