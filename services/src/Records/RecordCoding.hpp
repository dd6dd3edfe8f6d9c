#pragma once

// Record coding: records are written as JSON text with snake_case keys and read from a JSON value
// with the keys converted back to field names. A record type T takes part by declaring, in this
// namespace,
//     void writeJson(JsonWriter&, const T&);
//     void readJson(const JSON&, T&);      // throws JsonError
// Required fields missing or null fail the whole record; optional ones read as absent; members the
// record does not define are ignored.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Records/Json.hpp"

namespace TavikServices {

// Writes compact JSON text directly.
class JsonWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);
    void value(std::string_view text);
    void value(std::uint64_t number);
    void value(std::int64_t number);
    void value(double number);   // throws JsonError when not finite
    void value(float number);    // throws JsonError when not finite
    void value(bool flag);
    void null();

    const std::string& text() const& noexcept { return out_; }
    std::string text() && noexcept { return std::move(out_); }

private:
    void separate();
    std::string out_;
    std::vector<bool> first_; // per open container: nothing written into it yet
    bool afterKey_ = false;
};

// --- writing -------------------------------------------------------------------------------------

inline void writeJson(JsonWriter& w, bool v) { w.value(v); }
inline void writeJson(JsonWriter& w, std::uint64_t v) { w.value(v); }
inline void writeJson(JsonWriter& w, std::uint32_t v) { w.value(static_cast<std::uint64_t>(v)); }
inline void writeJson(JsonWriter& w, std::int64_t v) { w.value(v); }
inline void writeJson(JsonWriter& w, double v) { w.value(v); }
inline void writeJson(JsonWriter& w, float v) { w.value(v); }
inline void writeJson(JsonWriter& w, const std::string& v) { w.value(std::string_view(v)); }
void writeJson(JsonWriter& w, const JSON& v);

template <class T> void writeJson(JsonWriter& w, const std::vector<T>& list);
template <class V, class C> void writeJson(JsonWriter& w, const std::map<std::string, V, C>& map);

template <class T> void writeJson(JsonWriter& w, const std::vector<T>& list) {
    w.beginArray();
    for (const auto& element : list) writeJson(w, element);
    w.endArray();
}

// Maps keep their keys unchanged.
template <class V, class C> void writeJson(JsonWriter& w, const std::map<std::string, V, C>& map) {
    w.beginObject();
    for (const auto& [name, element] : map) {
        w.key(name);
        writeJson(w, element);
    }
    w.endObject();
}

template <class T> void writeField(JsonWriter& w, std::string_view key, const T& value) {
    w.key(key);
    writeJson(w, value);
}

// An absent optional is left out, never written as null.
template <class T> void writeField(JsonWriter& w, std::string_view key, const std::optional<T>& value) {
    if (value) writeField(w, key, *value);
}

// --- reading -------------------------------------------------------------------------------------

void readJson(const JSON& json, bool& out);
void readJson(const JSON& json, std::uint64_t& out);
void readJson(const JSON& json, std::uint32_t& out);
void readJson(const JSON& json, std::int64_t& out);
void readJson(const JSON& json, double& out);
void readJson(const JSON& json, float& out); // nearest 32-bit value; past the float range refused
void readJson(const JSON& json, std::string& out);
void readJson(const JSON& json, JSON& out);

[[noreturn]] void throwJsonMismatch(std::string_view expected, const JSON& found);
// Rethrows the current JsonError with "at <where>: " in front of its message.
[[noreturn]] void rethrowJsonAt(std::string_view where);

template <class T> void readJson(const JSON& json, std::vector<T>& out);
template <class T> void readJson(const JSON& json, std::optional<T>& out);
template <class V, class C> void readJson(const JSON& json, std::map<std::string, V, C>& out);

template <class T> void readJson(const JSON& json, std::vector<T>& out) {
    const JSON::Array* array = json.asArray();
    if (!array) throwJsonMismatch("an array", json);
    std::vector<T> result;
    result.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        try {
            readJson((*array)[i], result.emplace_back());
        } catch (const JsonError&) {
            rethrowJsonAt("[" + std::to_string(i) + "]");
        }
    }
    out = std::move(result);
}

template <class T> void readJson(const JSON& json, std::optional<T>& out) {
    if (json.isNull()) {
        out.reset();
        return;
    }
    T value{};
    readJson(json, value);
    out = std::move(value);
}

// Map keys are taken unchanged.
template <class V, class C> void readJson(const JSON& json, std::map<std::string, V, C>& out) {
    const JSON::Object* object = json.asObject();
    if (!object) throwJsonMismatch("an object", json);
    std::map<std::string, V, C> result;
    for (const auto& [name, element] : *object) {
        try {
            readJson(element, result[name]);
        } catch (const JsonError&) {
            rethrowJsonAt(name);
        }
    }
    out = std::move(result);
}

// snake_case key to field name: "source_revision" gives "sourceRevision"; leading and trailing "_"
// are kept; a key without "_" is unchanged.
std::string fieldNameFromKey(std::string_view key);

// Reads the members of one record object by field name.
class ObjectReader {
public:
    ObjectReader(const JSON& json, std::string_view record); // throws unless json is an object

    // The member whose converted key is `field`, or nullptr.
    const JSON* member(std::string_view field) const;

    template <class T> void required(std::string_view field, T& out) const {
        const JSON* json = member(field);
        if (!json || json->isNull()) missing(field);
        try {
            readJson(*json, out);
        } catch (const JsonError&) {
            rethrowJsonAt(field);
        }
    }

    template <class T> void optional(std::string_view field, std::optional<T>& out) const {
        const JSON* json = member(field);
        if (!json) {
            out.reset();
            return;
        }
        try {
            readJson(*json, out);
        } catch (const JsonError&) {
            rethrowJsonAt(field);
        }
    }

private:
    [[noreturn]] void missing(std::string_view field) const;
    std::string_view record_;
    std::vector<std::pair<std::string, const JSON*>> members_;
};

// --- whole documents -----------------------------------------------------------------------------

template <class T> std::string toJsonText(const T& value) {
    JsonWriter writer;
    writeJson(writer, value);
    return std::move(writer).text();
}

template <class T> T decodeJson(const JSON& json) {
    T value{};
    readJson(json, value);
    return value;
}

template <class T> T decodeJsonText(std::string_view text) { return decodeJson<T>(JSON::parse(text)); }

template <class T> JSON JSON::encode(const T& value) { return JSON::parse(toJsonText(value)); }

} // namespace TavikServices
