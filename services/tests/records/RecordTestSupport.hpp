#pragma once

#include "Records/EngineRecords.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace TavikServices {
inline void PrintTo(const JSON& value, std::ostream* out) {
    try {
        *out << value.dump();
    } catch (const JsonError&) {
        *out << "<unwritable JSON>";
    }
}
} // namespace TavikServices

namespace TavikServices::testing {

// The value with every null object member removed: the engine writes some absent optionals as null
// where the desktop's writer leaves them out.
inline JSON withoutNulls(const JSON& value) {
    if (const JSON::Object* object = value.asObject()) {
        JSON::Object out;
        for (const auto& [name, member] : *object)
            if (!member.isNull()) out.emplace(name, withoutNulls(member));
        return JSON::object(std::move(out));
    }
    if (const JSON::Array* array = value.asArray()) {
        JSON::Array out;
        for (const auto& element : *array) out.push_back(withoutNulls(element));
        return JSON::array(std::move(out));
    }
    return value;
}

// Reads engine text as T; for a writable record, writes it again and checks that nothing but nulls was lost and that the
// written text reads back to an equal record (when T has equality).
template <class T> struct Writable : std::true_type {};
template <> struct Writable<EngineUpdate> : std::false_type {};
template <> struct Writable<SnapshotChanges> : std::false_type {};
template <> struct Writable<EngineEffect> : std::false_type {};

// The texts of a merged snapshot's retained captions, in order.
inline std::vector<std::string> retainedTexts(const EngineSnapshot& snapshot) {
    std::vector<std::string> out;
    for (const auto& caption : *snapshot.retainedCaptions) out.push_back(caption.text);
    return out;
}

template <class T> T expectRoundTrip(std::string_view engineText) {
    const JSON original = JSON::parse(engineText);
    const T record = decodeJson<T>(original);
    if constexpr (Writable<T>::value) {
        const std::string written = toJsonText(record);
        EXPECT_EQ(JSON::parse(written), withoutNulls(original)) << written;
        if constexpr (std::equality_comparable<T>) {
            EXPECT_TRUE(decodeJsonText<T>(written) == record);
        }
    }
    return record;
}

} // namespace TavikServices::testing
