#pragma once

// The language selection decision: from one probe's lanes (one per candidate locale) and whether the
// engine allows "none of the candidates", decide which candidate is spoken. Pure computation.

#include <optional>
#include <string>
#include <vector>

#include "Contracts/SessionContracts.hpp"
#include "SystemSpeech/ProbeLane.hpp"
#include "language/NaturalLanguage.h"

namespace TavikServices {

using tavik::platform::language::LanguageIdentifier;

// The first piece of an identifier split at "-" ("zh-CN" → "zh"); none when nothing is left.
std::optional<std::string> baseLanguageCode(const std::string& identifier);

// The transcript's language against the lane's locale.
struct TranscriptLanguage {
    bool matchesLocale = false;
    bool excludesLocale = false;
    std::optional<std::string> language;
};

TranscriptLanguage identifyTranscript(const std::string& text, const std::string& expected, const LanguageIdentifier& identifier);
// The transcript's language when the identifier is sure of it.
std::optional<std::string> confirmTranscript(const std::string& text, const LanguageIdentifier& identifier);

LanguageSelectionDecision decideLanguage(const std::vector<VerificationLane>& lanes, bool outsideHint,
                                         const LanguageIdentifier& identifier);

} // namespace TavikServices
