#pragma once

// The system recogniser's speech assets per locale: which locales it knows, whether a locale's model
// is installed, and making the models of a set of locales ready.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Async/Task.hpp"
#include "Contracts/SystemOnlyFactory.hpp"
#include "speech/SpeechRecognition.h"

namespace TavikServices {

using SpeechSystemRef = std::shared_ptr<tavik::platform::speech::SpeechSystem>;

// Receives one progress line at a time while an operation runs; not kept afterwards.
using SpeechDiagnostic = std::function<void(const std::string&)>;

// The results of a session that verifies speech: final results only, with confidences.
inline constexpr SystemSpeechConfiguration verificationConfiguration{false, false, true};

// A transcriber checked to be ready: the recogniser's own locale and the options it runs with.
struct TranscriberModule {
    std::string locale;
    SystemSpeechConfiguration configuration;
};

namespace SystemSpeechAssets {

// The recogniser's locales as BCP-47 identifiers, ascending; empty without a recogniser. Never fails.
Async<std::vector<std::string>> locales(SpeechSystemRef system = tavik::platform::speech::systemSpeech());
// The assets of the recogniser's locale that serves `locale`; unsupported without one. Never fails.
Async<tavik::platform::speech::AssetStatus> status(std::string locale,
                                                   SpeechSystemRef system = tavik::platform::speech::systemSpeech());
// Makes the assets of each distinct locale ready, in ascending order; the first failure ends it.
Async<void> prepare(std::vector<std::string> locales, bool allowDownload, SpeechDiagnostic diagnostic = {},
                    SpeechSystemRef system = tavik::platform::speech::systemSpeech());
// Checks (and, when allowed, installs) one locale's assets. Throws "speech_unavailable",
// "unsupported_locale", "speech_assets_missing", the platform's errors or TaskCancelled.
Async<TranscriberModule> prepareTranscriber(std::string locale, bool allowDownload, SystemSpeechConfiguration configuration,
                                            SpeechDiagnostic diagnostic = {},
                                            SpeechSystemRef system = tavik::platform::speech::systemSpeech());

} // namespace SystemSpeechAssets
} // namespace TavikServices
