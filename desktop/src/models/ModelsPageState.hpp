#pragma once

// The models page's own state and the values its sections are drawn from.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "localization/Localization.hpp"
#include "model/DesktopIssue.hpp"
#include "Models/LocalModel.hpp"
#include "models/ModelsFilter.hpp"
#include "models/ModelsPageHub.hpp"
#include "Translation/PairAvailability.hpp"
#include "clock/Clock.h"
#include "speech/SpeechRecognition.h"

namespace TavikDesktop {

// The language pair the page's translation task prepares. invalidate() asks for another run with
// the same pair.
struct TranslationPairConfiguration {
    std::string source;
    std::string target;
    std::uint64_t runs = 0;

    void invalidate() { ++runs; }
    friend bool operator==(const TranslationPairConfiguration&, const TranslationPairConfiguration&) = default;
};

struct ModelsPageState {
    ModelsFilter filter{};
    std::optional<TavikServices::LocalModel> selected{}; // the model whose details are shown
    std::string localeSearch{};
    bool deleting = false;                      // the deletion confirmation is shown
    std::optional<DesktopIssue> operationError{}; // the last failed operation of the page
    std::optional<std::string> failedPair{};      // source of the pair whose preparation that was
    bool showDownloads = false;
    std::vector<std::string> speechLocales{};
    std::map<std::string, tavik::platform::speech::AssetStatus> speechStates{}; // recognition locale -> its assets
    std::vector<std::string> translationLocales{};
    std::map<std::string, TavikServices::PairAvailability> translationStates{}; // recognition locale -> pair state
    bool preparingSpeech = false;
    bool cancellingSpeech = false;                // the user's cancel waits for the preparation's end
    std::optional<TranslationPairConfiguration> translationConfiguration{};
    std::optional<std::string> preparingPair{};  // source of the pair being prepared
    bool cancellingPair = false;                 // the user's cancel waits for the pair's preparation to end
    std::optional<std::string> previousPair{};   // "source/target" last handed to the translation task
    std::optional<std::string> discardID{};      // job whose discard waits for confirmation
};

enum class ModelsPageMode { catalogue, details, downloads };

// Everything one drawing of the page reads.
struct ModelsPageContext {
    const ModelsPageState& state;
    const ModelHubState& hub;
    const AppPreferences& settings;         // the page's preferences binding
    const AppPreferences& modelPreferences; // the desktop model's published preferences
    const DesktopLocalization& text;
    tavik::platform::Instant now;           // on the wall clock the hub's retry times use
};

// The recognition locales joined with ",", then "/", then the target: the language setting the
// language states were loaded for.
std::string languageKey(const AppPreferences& settings);

// The details while a model is selected, else the downloads list while asked for, else the catalogue.
ModelsPageMode pageMode(const ModelsPageState& state);

// The line of the page's failed operation, else the text of "hub.operation_failed" with the hub's
// failure; none without either.
std::optional<std::string> failureLine(const ModelsPageContext& context);

} // namespace TavikDesktop
