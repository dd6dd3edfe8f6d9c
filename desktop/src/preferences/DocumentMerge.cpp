#include "preferences/DocumentMerge.hpp"

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace TavikDesktop {
namespace {

// Keeps members in the order they were read.
using Ordered = nlohmann::ordered_json;

// A stored value as the bytes it was written with, so that what a save leaves alone is written
// back byte for byte: numbers a JSON reader would round, escapes and spacing included.
struct StoredText {
    std::string_view text; // the whole value, no space around it
    struct Member {
        std::string name;      // decoded
        std::string_view key;  // as written, quotes included
        std::string_view value;
    };
    // An object's members, in stored order; empty for any other value.
    std::vector<Member> members;
    bool object = false;
};

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

[[noreturn]] void malformed() { throw std::invalid_argument("The stored document is not JSON"); }

// Past the string whose opening quote is at `at`.
std::size_t stringEnd(std::string_view text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') ++at;
        else if (text[at] == '"') return at + 1;
    }
    malformed();
}

// Past the value that starts at `at`; the text is JSON already checked by a parser.
std::size_t valueEnd(std::string_view text, std::size_t at) {
    if (at >= text.size()) malformed();
    if (text[at] == '"') return stringEnd(text, at);
    if (text[at] == '{' || text[at] == '[') {
        int depth = 0;
        for (; at < text.size(); ++at) {
            const char c = text[at];
            if (c == '"') at = stringEnd(text, at) - 1;
            else if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return at + 1;
        }
        malformed();
    }
    while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
}

StoredText storedText(std::string_view value) {
    StoredText stored{value, {}, !value.empty() && value.front() == '{'};
    if (!stored.object) return stored;
    std::size_t at = skipSpace(value, 1);
    while (at < value.size() && value[at] == '"') {
        const std::size_t keyEnd = stringEnd(value, at);
        const std::string_view key = value.substr(at, keyEnd - at);
        at = skipSpace(value, keyEnd);
        if (at >= value.size() || value[at] != ':') malformed();
        const std::size_t start = skipSpace(value, at + 1);
        const std::size_t end = valueEnd(value, start);
        stored.members.push_back({Ordered::parse(key).get<std::string>(), key, value.substr(start, end - start)});
        at = skipSpace(value, end);
        if (at < value.size() && value[at] == ',') at = skipSpace(value, at + 1);
    }
    return stored;
}

const Ordered* member(const Ordered* object, const std::string& name) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
}

// The merged value's text, none when the member goes.
std::optional<std::string> merged(const Ordered* base, const Ordered* mine, const StoredText* stored) {
    const bool changed = base && mine ? *base != *mine : base != mine;
    if (!changed) return stored ? std::optional<std::string>(stored->text) : std::nullopt;
    if (!mine) return std::nullopt;
    if (!base || !base->is_object() || !mine->is_object() || !stored || !stored->object) return mine->dump();
    std::string out = "{";
    std::set<std::string> storedNames;
    const auto append = [&](std::string_view key, const std::string& value) {
        if (out.size() > 1) out += ',';
        out.append(key).append(":").append(value);
    };
    for (const auto& m : stored->members) {
        storedNames.insert(m.name);
        const StoredText value = storedText(m.value);
        if (auto kept = merged(member(base, m.name), member(mine, m.name), &value)) append(m.key, *kept);
    }
    for (const auto& [name, value] : mine->items())
        if (!storedNames.count(name))
            if (auto added = merged(member(base, name), &value, nullptr)) append(Ordered(name).dump(), *added);
    return out + "}";
}

} // namespace

std::string mergedDocument(std::string_view base, std::string_view mine, std::optional<std::string_view> stored) {
    const Ordered baseDocument = Ordered::parse(base), mineDocument = Ordered::parse(mine);
    if (!stored) return mineDocument.dump();
    if (!Ordered::accept(*stored)) malformed(); // what follows reads only JSON
    const std::size_t start = skipSpace(*stored, 0);
    const StoredText storedDocument = storedText(stored->substr(start, valueEnd(*stored, start) - start));
    return merged(&baseDocument, &mineDocument, &storedDocument).value_or("{}");
}

} // namespace TavikDesktop
