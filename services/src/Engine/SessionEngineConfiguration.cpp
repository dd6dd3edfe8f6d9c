/*
 * Turns session settings into the JSON the engine is configured with. Seconds become samples,
 * signed counts are checked as they are converted, and the translation service decides which
 * preview options are switched on. An invalid value throws before any JSON is returned.
 */
#include "Engine/SessionEngineConfiguration.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace TavikServices {
namespace {

constexpr std::uint64_t previewMaxChars = 160;
constexpr double sampleRate = 16000.0;

// A negative count would wrap to a huge unsigned value, so it is refused before the cast.
std::uint64_t nonNegative(std::int64_t value, const char* name) {
    if (value < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
    return static_cast<std::uint64_t>(value);
}

} // namespace

JSON SessionEngineConfiguration::make(const TranslationServiceName& translation, std::string_view target,
                                      std::int64_t historySeconds, double commitDelaySeconds,
                                      std::int64_t contextSentences, double lidProbability,
                                      std::int64_t lidConfirmations, bool incrementalTranslation) {
    const double commitSamples = commitDelaySeconds * sampleRate;
    // The bound is 2^64, which a double holds exactly, so every value let through fits the cast
    // below. NaN would pass both comparisons, hence the finiteness test.
    if (!std::isfinite(commitSamples) || commitSamples < 0 || commitSamples >= 18446744073709551616.0)
        throw std::invalid_argument("commit delay is out of range");

    const bool none = translation == TranslationService::none;
    const bool system = translation == TranslationService::system;
    const bool systemOrWeb = system || translation == TranslationService::web;

    JSON::Object lid;
    lid.emplace("min_probability", JSON::number(lidProbability));
    lid.emplace("confirmations", JSON::uint(nonNegative(lidConfirmations, "confirmations")));

    JSON::Object config;
    config.emplace("target", none ? JSON::null() : JSON::string(std::string(target)));
    config.emplace("history_seconds", JSON::uint(nonNegative(historySeconds, "history seconds")));
    // Part samples are dropped: 6.0 s gives 96000, while 0.0001 s gives 1.6 and is stored as 1.
    config.emplace("commit_delay_samples", JSON::uint(static_cast<std::uint64_t>(std::trunc(commitSamples))));
    config.emplace("context_sentences", JSON::uint(nonNegative(contextSentences, "context sentences")));
    config.emplace("reuse_translation_previews", JSON::boolean(system));
    config.emplace("incremental_translation", JSON::boolean(incrementalTranslation && systemOrWeb));
    // The limit is set just when incremental translation is off and the service is system or web;
    // otherwise it is null. The limit and incremental translation are therefore never active
    // together.
    config.emplace("translation_preview_max_chars",
                   !incrementalTranslation && systemOrWeb ? JSON::uint(previewMaxChars) : JSON::null());
    config.emplace("lid", JSON::object(std::move(lid)));
    return JSON::object(std::move(config));
}

} // namespace TavikServices
