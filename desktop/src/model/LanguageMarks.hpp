#pragma once

// What this computer lacks for each language the lists offer: the system recogniser's model of a
// locale, or the Apertium pairs from the recognition languages to a translation target. A list
// names every language it offers and marks those that would fail at start, with the Debian package
// that adds them where there is one.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localization/Localization.hpp"
#include "speech/SpeechRecognition.h"
#include "translation/SystemTranslator.h"

namespace TavikDesktop {

struct LanguageMark {
    enum class Kind { package, missing };
    Kind kind = Kind::missing;
    std::string package; // with `package`: what to install, several joined by ", "

    friend bool operator==(const LanguageMark&, const LanguageMark&) = default;
};

// Locale → what it lacks. A locale without an entry is installed, or not known yet.
using LanguageMarks = std::map<std::string, LanguageMark>;

// The recogniser's locales whose model is not installed, with the package `packageOf` names.
using ModelPackage = std::function<std::optional<std::string>(std::string_view locale)>;
LanguageMarks speechModelMarks(const tavik::platform::speech::SpeechSystem& speech, const std::vector<std::string>& locales,
                               const ModelPackage& packageOf);
// Each target that some source cannot be translated into with an installed pair: `missing` when
// a pair has no package at all, else `package` with the packages to install.
LanguageMarks translationPairMarks(const tavik::platform::SystemTranslator& translator, const std::vector<std::string>& sources,
                                   const std::vector<std::string>& targets);

// A list entry: the language's name (languageDisplayName), followed by what it lacks here.
std::string markedLanguageTitle(const std::string& code, bool byScript, const LanguageMarks& marks,
                                const DesktopLocalization& localization);

} // namespace TavikDesktop
