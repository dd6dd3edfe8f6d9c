#pragma once

// The languages page's speech-recognition group as plain values: which rows it shows for the
// working copy of the preferences, their choices and selections, and the edits its controls make.
// The engine choice keeps one recognition profile per engine; the language controls record the
// choices of each mode before and after they change them, so that switching between a fixed
// language and automatic detection brings back the last choices of each.

#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "localization/Localization.hpp"
#include "model/LanguageMarks.hpp"
#include "settings/SettingsChoicePicker.hpp"

namespace TavikDesktop {

struct SpeechRecognitionRows {
    enum class Languages { none, fixed, candidates };

    std::vector<SettingsChoice> engines; // the system recogniser, then the cloud service
    std::string engine;
    bool engineHelp = false;   // the cloud service's help button
    std::optional<std::string> setupNote{}; // the chosen cloud service is not set up: where to set it up
    bool speakersRow = false;  // speaker separation, cloud service only
    std::optional<std::string> unsupportedNote{}; // names the recognition languages the engine lacks
    bool removeUnsupported = false; // the button after the note, only with candidates
    bool scopeNote = false;    // all languages stored for an engine that cannot hear them all
    bool detectLanguage = false;
    std::optional<std::string> automaticNote{}; // fewer than two candidates can be recognised here
    bool allLanguagesRow = false; // cloud service only
    Languages languages = Languages::none;
    // Fixed language: the picker's choices and selection.
    std::vector<SettingsChoice> fixedChoices{};
    std::string fixedSelection{};
    // Candidates: the initial-language picker (not for the cloud service, which shows its note).
    bool initialLanguageRow = false;
    std::vector<SettingsChoice> initialChoices{};
    std::string initialSelection{};
    bool sonioxScopeNote = false;
};

// `choices` are the locales offered for the working copy's engine (recognitionLocaleChoices),
// `marks` what they lack here (DesktopModel::recognitionMarks); `cloudSetUp` whether the cloud
// service can be used.
SpeechRecognitionRows speechRecognitionRows(const AppPreferences& settings, const std::vector<std::string>& choices,
                                            const DesktopLocalization& localization, const LanguageMarks& marks = {},
                                            bool cloudSetUp = true);

// The engine picker (`engine` is the stored name it offers): saves the current engine's profile and restores the new one's.
void selectRecognitionEngine(AppPreferences& settings, const std::string& engine,
                             const std::vector<std::string>& systemSpeechLocales);
// Keeps the supported candidates; with none left, a fixed language that is still to be chosen.
void removeUnsupportedLanguages(AppPreferences& settings, const std::vector<std::string>& choices);
// The detect-language switch: on uses the remembered candidates this computer can recognise (`marks`
// names what it lacks), off the remembered fixed language.
void setDetectLanguage(AppPreferences& settings, bool on, const std::vector<std::string>& choices,
                       const LanguageMarks& marks = {});
void setFixedRecognitionLocale(AppPreferences& settings, const std::string& locale);
void setInitialRecognitionLocale(AppPreferences& settings, const std::string& locale,
                                 const std::vector<std::string>& choices);

} // namespace TavikDesktop
