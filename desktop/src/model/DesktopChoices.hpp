#pragma once

// Matching locales onto what an engine supports and the ordered language lists the desktop offers.
// Locales match when their cloud-service language codes are equal ("nb" and "no" match).

#include <optional>
#include <string>
#include <vector>

#include "model/LanguageMarks.hpp"
#include "preferences/AppPreferences.hpp"

namespace TavikDesktop {

// The stored source as a start takes it: the system's audio (or one application's) or the
// microphone; none for both, a file (a test file stands in for the stored source, so the caller
// looks at that first) or a spelling this build does not know.
std::optional<TavikServices::CaptureSourceKind> startableSource(const TavikSession::SessionConfiguration& configuration);

// Recognition languages in the order they are offered; each names its language's preferred locale.
const std::vector<std::string>& languagePriority();
// The fallback translation targets, in the order they are offered.
const std::vector<std::string>& defaultTranslationTargets();

bool localeIsSupported(const std::string& locale, const std::vector<std::string>& supported);
// The first supported locale of the same language, else the locale itself.
std::string matchingSupportedLocale(const std::string& locale, const std::vector<std::string>& supported);
// Each locale matched, keeping the first result of each language.
std::vector<std::string> matchingSupportedLocales(const std::vector<std::string>& locales, const std::vector<std::string>& supported);
// One representative locale per language, the priority languages first. The extra locales count
// only when the supported list is empty (a list not loaded yet).
std::vector<std::string> orderedLocaleChoices(const std::vector<std::string>& supported, const std::vector<std::string>& extra);

// The locales an engine recognises: the cloud service's codes, the on-device recogniser's locales,
// else the system recogniser's list as loaded (empty until then).
std::vector<std::string> speechLocales(const TavikServices::RecognitionBackendName& engine, const std::vector<std::string>& systemSpeechLocales);
std::vector<std::string> recognitionLocaleChoices(const AppPreferences& preferences, const std::vector<std::string>& systemSpeechLocales);
// The service whose targets the lists offer: the chosen one, or with translation off the one that
// choosing a target turns on (the last service used).
TavikServices::TranslationServiceName offeredTranslationService(const AppPreferences& preferences);
// The translation targets to offer, always including the current target. Targets marked missing
// (no pair from the recognition languages can be installed) are left out.
std::vector<std::string> translationTargetChoices(const AppPreferences& preferences,
                                                  const std::vector<std::string>& systemTranslationLocales,
                                                  const LanguageMarks& marks = {});

// The locales this computer can recognise: those `marks` names no lack for.
std::vector<std::string> recognisableLocales(const std::vector<std::string>& locales, const LanguageMarks& marks);
// The candidates automatic detection takes when it is switched on: the remembered ones, matched onto
// the offered locales, that this computer can recognise; without any, the current language when it
// can be recognised, else the first offered one that can; the remembered ones when none can.
std::vector<std::string> automaticCandidatesHere(const AppPreferences& preferences, const std::vector<std::string>& offered,
                                                 const LanguageMarks& marks);
// The note automatic detection needs while fewer than two of its candidates can be recognised here:
// it names the languages this computer can recognise (`offered` less what `marks` names); none
// while two or more can.
std::optional<std::string> automaticDetectionNote(const AppPreferences& preferences, const std::vector<std::string>& offered,
                                                  const LanguageMarks& marks, const DesktopLocalization& localization);

// One line for a candidate list: the first language's name, then " +N" for the others.
std::string candidateLanguageSummary(const std::vector<std::string>& candidates, const DesktopLocalization& localization,
                                     const std::vector<std::string>& supported);

} // namespace TavikDesktop
