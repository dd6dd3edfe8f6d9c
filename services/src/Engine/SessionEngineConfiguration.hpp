#pragma once

#include <cstdint>
#include <string_view>

#include "Contracts/BackendNames.hpp"
#include "Records/Json.hpp"

namespace TavikServices {

// The desktop's default engine settings and the engine configuration JSON built from them. Members
// the desktop does not decide are left to the engine's own defaults.
struct SessionEngineConfiguration {
    SessionEngineConfiguration() = delete;

    static constexpr std::int64_t historySeconds = 30;
    static constexpr double commitDelaySeconds = 6.0;
    static constexpr std::int64_t contextSentences = 3;
    static constexpr double lidProbability = 0.85;
    static constexpr std::int64_t lidConfirmations = 2;

    // An object with "target", "history_seconds", "commit_delay_samples", "context_sentences",
    // "reuse_translation_previews", "incremental_translation", "translation_preview_max_chars" and
    // "lid". Negative counts or a commit delay whose sample count is not finite or does not fit 64
    // bits are programming errors and throw std::invalid_argument.
    static JSON make(const TranslationServiceName& translation, std::string_view target, std::int64_t historySeconds,
                     double commitDelaySeconds, std::int64_t contextSentences, double lidProbability,
                     std::int64_t lidConfirmations, bool incrementalTranslation);
};

} // namespace TavikServices
