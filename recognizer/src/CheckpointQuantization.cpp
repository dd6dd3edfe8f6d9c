#include "CheckpointQuantization.hpp"

#include "NemotronASRConfig.hpp"
#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"

namespace TavikNemotron {
namespace {

using TavikServices::JSON;
using TavikServices::JsonError;

// None when the group size or the bit width is absent (the layer is then left as stored, and
// verification names it). A value out of range would leave the layer as stored without a word
// about why: it is refused, named.
std::optional<QuantizationSettings> readSettings(const JSON& json, const QuantizationSettings& base) {
    const TavikServices::ObjectReader reader(json, "quantization");
    std::optional<std::int64_t> group, bits;
    std::optional<std::string> mode;
    reader.optional("groupSize", group);
    reader.optional("bits", bits);
    reader.optional("mode", mode);
    if (group && *group <= 0)
        throw JsonError("at group_size: " + std::to_string(*group) + " is no group size: a group holds at least one column");
    // Every mode holds a code in a byte.
    if (bits && (*bits <= 0 || *bits > 8))
        throw JsonError("at bits: " + std::to_string(*bits) + " is outside 1 to 8, the bits a code holds");
    if (!group || !bits) return std::nullopt;
    QuantizationSettings settings = base;
    settings.groupSize = *group;
    settings.bits = *bits;
    if (mode) settings.mode = *mode;
    return settings;
}

} // namespace

std::optional<QuantizationSettings> CheckpointQuantization::settingsFor(const std::string& path) const {
    const auto it = perLayer.find(path);
    return it == perLayer.end() ? std::optional(defaults) : it->second;
}

std::optional<CheckpointQuantization> readCheckpointQuantization(std::string_view configText) {
    const JSON root = JSON::parse(configText);
    const JSON* q = root.find("quantization");
    if (!q || !q->asObject()) return std::nullopt;
    try {
        refuseInfinityIn(*q);
        CheckpointQuantization config;
        const auto defaults = readSettings(*q, config.defaults);
        if (!defaults) return std::nullopt;
        config.defaults = *defaults;
        for (const auto& [key, value] : *q->asObject()) {
            try {
                if (const bool* flag = value.asBool(); flag && !*flag) config.perLayer[key] = std::nullopt;
                else if (value.asObject()) {
                    if (const auto settings = readSettings(value, config.defaults)) config.perLayer[key] = settings;
                }
            } catch (const JsonError&) {
                TavikServices::rethrowJsonAt(key);
            }
        }
        return config;
    } catch (const JsonError&) {
        TavikServices::rethrowJsonAt("quantization");
    }
}

} // namespace TavikNemotron
