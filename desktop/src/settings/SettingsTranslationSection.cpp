/*
 * Builds the entries of the translation target picker from the stored preferences, turning each
 * offered language code into a titled choice, or yields nothing when translation is off.
 */
#include "settings/SettingsTranslationSection.hpp"

#include "model/DesktopChoices.hpp"

namespace TavikDesktop {

std::optional<std::vector<SettingsChoice>> translationTargetRow(const AppPreferences& settings,
                                                                const std::vector<std::string>& systemTranslationLocales,
                                                                const DesktopLocalization& localization,
                                                                const LanguageMarks& marks) {
    // An absent value hides the row, which is not the same as a present but empty list.
    if (settings.configuration.translation == TavikServices::TranslationService::none) return std::nullopt;
    // The marks are the system translator's; another service's targets are not judged here.
    static const LanguageMarks none;
    // One set of marks goes to both the list and the titles below, so the two cannot disagree
    // about what a language lacks.
    const LanguageMarks& applying = settings.configuration.translation == TavikServices::TranslationService::system ? marks : none;
    std::vector<SettingsChoice> choices;
    for (const std::string& code : translationTargetChoices(settings, systemTranslationLocales, applying))
        choices.push_back({markedLanguageTitle(code, true, applying, localization), code});
    return choices;
}

} // namespace TavikDesktop
