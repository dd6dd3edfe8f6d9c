#pragma once

// How a checkpoint says its weights are group-quantised: the "quantization" object of its
// "config.json", with a default group size, bit width and mode, per-layer overrides and layers left
// alone. Torch-free.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace TavikNemotron {

struct QuantizationSettings {
    std::int64_t groupSize = 64;
    std::int64_t bits = 4;
    std::string mode = "affine";
};

struct CheckpointQuantization {
    QuantizationSettings defaults;
    std::map<std::string, std::optional<QuantizationSettings>> perLayer; // none = excluded

    // The settings of the layer at module path `path` (such as "encoder.layers.0.conv.pointwise_conv1"),
    // or none when the layer is left alone.
    std::optional<QuantizationSettings> settingsFor(const std::string& path) const;
};

// The "quantization" object of a configuration's text: group size and bits with optional per-layer
// entries (an object of its own settings, or false to leave the layer alone). None when it is
// absent, not an object, or lacks a group size or bit width. A setting ("group_size", "bits",
// "mode") of the wrong JSON type, a group size below 1 or a bit width outside 1 to 8 throws
// TavikServices::JsonError naming it, as the configuration's other values do, and so does text that
// is not JSON.
std::optional<CheckpointQuantization> readCheckpointQuantization(std::string_view configText);

} // namespace TavikNemotron
