#pragma once

// The language selector: recognises three to six seconds of a source's retained audio once per
// candidate locale, all candidates at once, under the process's one language probe, and decides
// from the lanes which candidate is spoken (SelectionDecision.hpp).

#include <memory>

#include "Contracts/SessionContracts.hpp"
#include "SystemSpeech/LanguageProbeOwner.hpp"
#include "SystemSpeech/ProbeLane.hpp"
#include "SystemSpeech/SelectionDecision.hpp"
#include "language/NaturalLanguage.h"

namespace TavikServices {

class SystemLanguageSelector : public LanguageSelecting {
public:
    // System recogniser sessions (fast, volatile results with confidences; no downloads) whose
    // recognisers the selector keeps (ProbeRecognisers.hpp), a 3-second deadline and the process's
    // probe owner.
    SystemLanguageSelector();
    SystemLanguageSelector(ProbeSessionMaker make, Duration timeout, std::shared_ptr<LanguageProbeOwner> owner,
                          ProbeEnvironment environment = {},
                          std::shared_ptr<LanguageIdentifier> language = tavik::platform::language::systemLanguageIdentifier());

    // Throws "language_selection_input" for an invalid request, or TaskCancelled.
    Async<LanguageSelectionDecision> select(LanguageSelectionRequest request) override;

    ProbeSessionMaker make;
    Duration timeout;
    std::shared_ptr<LanguageProbeOwner> owner;

private:
    ProbeEnvironment environment_;
    std::shared_ptr<LanguageIdentifier> language_;
};

} // namespace TavikServices
