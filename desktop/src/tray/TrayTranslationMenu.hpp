#pragma once

// The status menu's translation submenu and caption-mode submenu: their row values, the toggle,
// which entries are ticked, and the actions that change the stored preferences at once.

#include <array>
#include <string>
#include <string_view>

#include "model/DesktopState.hpp"
#include "localization/Localization.hpp"
#include "model/LanguageMarks.hpp"

namespace TavikDesktop {

class DesktopModel;

struct CaptionModeEntry {
    std::string_view titleKey;
    std::string_view mode;
};

inline constexpr std::array<CaptionModeEntry, 3> captionModeEntries{
    {{"tray.both", "bilingual"}, {"captions.original", "original"}, {"captions.translation", "translation"}}};

// The captions row's value: the current mode's title, "tray.both" for a mode not listed.
std::string captionModeRowValue(std::string_view currentMode, const DesktopLocalization& localization);

// The translation row's value: the target's name while translating, marked as the target list marks
// it (`marks`: what this computer lacks for it), else "tray.translation_off".
std::string translationRowValue(bool translationEnabled, const std::string& target, const LanguageMarks& marks,
                                const DesktopLocalization& localization);
std::string translationToggleTitle(bool translationEnabled, const DesktopLocalization& localization);
// Translation can be switched while idle, running or paused.
bool translationToggleEnabled(DesktopState state) noexcept;

void selectTranslationService(DesktopModel& model, const TavikServices::TranslationServiceName& service);
// Choosing a target also switches translation on with the last service used.
void selectTranslationTarget(DesktopModel& model, const std::string& locale);
void selectCaptionMode(DesktopModel& model, const std::string& mode);

} // namespace TavikDesktop
