/*
 * Supplies the captions page's choices and converts between its controls' texts and the stored
 * numbers. The restore actions go through the settings view: two edit the appearance, the third
 * calls an action.
 */
#include "settings/CaptionsPage.hpp"

#include <cmath>

namespace TavikDesktop {

double CaptionsPage::holdButtonWidth(const DesktopLocalization& localization) {
    return localization.identifier == "en" ? 140 : 110;
}

// Titles follow the interface language; the second string of each pair is the fixed value.
std::vector<SettingsChoice> CaptionsPage::modeChoices(const DesktopLocalization& localization) {
    return {{localizedText("tray.both", localization), "bilingual"},
            {localizedText("captions.original", localization), "original"},
            {localizedText("captions.translation", localization), "translation"}};
}

std::vector<SettingsChoice> CaptionsPage::lineSpacingChoices(const DesktopLocalization& localization) {
    return {{localizedText("captions.compact", localization), "compact"},
            {localizedText("captions.standard", localization), "standard"},
            {localizedText("captions.relaxed", localization), "relaxed"}};
}

std::vector<SettingsChoice> CaptionsPage::lingerChoices(const DesktopLocalization& localization) {
    std::vector<SettingsChoice> choices;
    for (int seconds : {3, 5, 8})
        choices.push_back({localizedText("duration.seconds", {std::to_string(seconds)}, localization), lingerValue(seconds)});
    choices.push_back({localizedText("captions.never_hide", localization), lingerValue(0)});
    return choices;
}

std::string CaptionsPage::lingerValue(double seconds) {
    if (!std::isfinite(seconds)) return "-";
    if (seconds == std::floor(seconds) && std::abs(seconds) < 1e15) return std::to_string(static_cast<std::int64_t>(seconds));
    return std::to_string(seconds); // matches no choice: nothing is shown as chosen
}

// Expects a number such as lingerChoices supplies; std::stod throws on the "-" that stands for a
// value that is not finite.
double CaptionsPage::lingerSeconds(const std::string& value) { return std::stod(value); }

NumericPresetControl CaptionsPage::historyControl(const DesktopLocalization& localization) {
    return {localizedText("captions.history_limit", localization), {25, 50, 100, 150, 200}, historyLower, historyUpper};
}

std::string CaptionsPage::opacityText(double opacity) { return std::to_string(opacityPercent(opacity)) + "%"; }

void CaptionsPage::resetFonts(SettingsView& view) {
    view.edit([](AppPreferences& p) { p.appearance.originalFontSize.reset(); });
    view.edit([](AppPreferences& p) { p.appearance.translationFontSize.reset(); });
}

// Replacing the whole appearance also resets both font sizes, since they are fields of it.
void CaptionsPage::resetDisplay(SettingsView& view) {
    view.edit([](AppPreferences& p) { p.appearance = CaptionAppearance{}; });
}

void CaptionsPage::resetOverlay(SettingsView& view) { view.actions().resetPosition(); }

} // namespace TavikDesktop
