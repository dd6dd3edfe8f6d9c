/*
 * Supplies the texts of the translation and caption-mode rows and carries out the choices made
 * there. Each select function edits its own copy of the model's preferences or appearance and
 * hands the whole copy back, so the model sees a choice as one change.
 */
#include "tray/TrayTranslationMenu.hpp"

#include "model/DesktopChoices.hpp"
#include "model/DesktopModel.hpp"

namespace TavikDesktop {

std::string captionModeRowValue(std::string_view currentMode, const DesktopLocalization& localization) {
    for (const auto& entry : captionModeEntries)
        if (entry.mode == currentMode) return localizedText(entry.titleKey, localization);
    return localizedText("tray.both", localization);
}

std::string translationRowValue(bool translationEnabled, const std::string& target, const LanguageMarks& marks,
                                const DesktopLocalization& localization) {
    // When translation is off, `target` and `marks` play no part in the value.
    return translationEnabled ? markedLanguageTitle(target, true, marks, localization)
                              : localizedText("tray.translation_off", localization);
}

std::string translationToggleTitle(bool translationEnabled, const DesktopLocalization& localization) {
    return localizedText(translationEnabled ? "translation.disable" : "translation.enable", localization);
}

bool translationToggleEnabled(DesktopState state) noexcept {
    return state == DesktopState::idle || state == DesktopState::running || state == DesktopState::paused;
}

void selectTranslationService(DesktopModel& model, const TavikServices::TranslationServiceName& service) {
    auto preferences = model.preferences();
    preferences.configuration.translation = service;
    model.applyPreferences(std::move(preferences));
}

void selectTranslationTarget(DesktopModel& model, const std::string& locale) {
    auto preferences = model.preferences();
    // The order matters: updateRemembered sees the old configuration first,
    // offeredTranslationService is then asked with the new target already in the copy, and the
    // second updateRemembered sees the finished configuration.
    preferences.updateRemembered();
    preferences.configuration.target = locale;
    preferences.configuration.translation = offeredTranslationService(preferences);
    preferences.updateRemembered();
    model.applyPreferences(std::move(preferences));
}

void selectCaptionMode(DesktopModel& model, const std::string& mode) {
    // Copies and applies the appearance alone, so the translation configuration is not passed
    // through here.
    auto appearance = model.preferences().appearance;
    appearance.mode = mode;
    model.applyAppearance(std::move(appearance));
}

} // namespace TavikDesktop
