#include "preferences/DocumentMerge.hpp"

#include <nlohmann/json.hpp>

namespace TavikDesktop {
namespace {

// Keeps members in the order they were read, so that what is written back reads as it was stored.
using Ordered = nlohmann::ordered_json;

const Ordered* member(const Ordered* object, const std::string& name) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
}

std::optional<Ordered> merged(const Ordered* base, const Ordered* mine, const Ordered* stored) {
    const bool changed = base && mine ? *base != *mine : base != mine;
    if (!changed) return stored ? std::optional<Ordered>(*stored) : std::nullopt;
    if (!mine) return std::nullopt;
    if (!base || !base->is_object() || !mine->is_object() || !stored || !stored->is_object()) return *mine;
    Ordered out = Ordered::object();
    for (const auto& [name, value] : stored->items())
        if (auto kept = merged(member(base, name), member(mine, name), &value)) out[name] = std::move(*kept);
    for (const auto& [name, value] : mine->items())
        if (!stored->contains(name))
            if (auto added = merged(member(base, name), &value, nullptr)) out[name] = std::move(*added);
    return out;
}

} // namespace

std::string mergedDocument(std::string_view base, std::string_view mine, std::optional<std::string_view> stored) {
    const Ordered baseDocument = Ordered::parse(base), mineDocument = Ordered::parse(mine);
    if (!stored) return mineDocument.dump();
    const Ordered storedDocument = Ordered::parse(*stored);
    return merged(&baseDocument, &mineDocument, &storedDocument).value_or(Ordered::object()).dump();
}

} // namespace TavikDesktop
