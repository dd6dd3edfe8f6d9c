#include "CheckpointQuantization.hpp"

#include "Records/Json.hpp"

namespace TavikNemotron {
namespace {

using TavikServices::JSON;

std::optional<std::int64_t> integer(const JSON* json) {
    if (!json) return std::nullopt;
    if (const auto* u = json->asUint()) return static_cast<std::int64_t>(*u);
    if (const auto* i = json->asInt()) return *i;
    return std::nullopt;
}

std::optional<QuantizationSettings> readSettings(const JSON& json, const QuantizationSettings& base) {
    const auto group = integer(json.find("group_size"));
    const auto bits = integer(json.find("bits"));
    if (!group || !bits || *group <= 0 || *bits <= 0 || *bits > 32) return std::nullopt;
    QuantizationSettings settings = base;
    settings.groupSize = *group;
    settings.bits = *bits;
    if (const JSON* mode = json.find("mode"); mode && mode->asString()) settings.mode = *mode->asString();
    return settings;
}

} // namespace

std::optional<QuantizationSettings> CheckpointQuantization::settingsFor(const std::string& path) const {
    const auto it = perLayer.find(path);
    return it == perLayer.end() ? std::optional(defaults) : it->second;
}

std::optional<CheckpointQuantization> readCheckpointQuantization(std::string_view configText) {
    try {
        const JSON root = JSON::parse(configText);
        const JSON* q = root.find("quantization");
        if (!q || !q->asObject()) return std::nullopt;
        CheckpointQuantization config;
        const auto defaults = readSettings(*q, config.defaults);
        if (!defaults) return std::nullopt;
        config.defaults = *defaults;
        for (const auto& [key, value] : *q->asObject()) {
            if (const bool* flag = value.asBool(); flag && !*flag) config.perLayer[key] = std::nullopt;
            else if (value.asObject()) {
                if (const auto settings = readSettings(value, config.defaults)) config.perLayer[key] = settings;
            }
        }
        return config;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace TavikNemotron
