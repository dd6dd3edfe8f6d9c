#include "settings/SettingsTranslationSection.hpp"

#include "model/DesktopChoices.hpp"

namespace TavikDesktop {

std::optional<std::vector<SettingsChoice>> translationTargetRow(const AppPreferences& settings,
                                                                const std::vector<std::string>& systemTranslationLocales,
                                                                const DesktopLocalization& localization) {
    if (settings.configuration.translation == "none") return std::nullopt;
    std::vector<SettingsChoice> choices;
    for (const std::string& code : translationTargetChoices(settings, systemTranslationLocales))
        choices.push_back({languageDisplayName(code, true, localization), code});
    return choices;
}

} // namespace TavikDesktop
