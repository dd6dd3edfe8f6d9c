#pragma once

// The languages page's translation group: the target row exists only while translation is on,
// and offers the targets of the chosen service, always including the stored one.

#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "localization/Localization.hpp"
#include "model/LanguageMarks.hpp"
#include "settings/SettingsChoicePicker.hpp"

namespace TavikDesktop {

// The target row's choices (title: the language's name, marked by what it lacks here; value: its
// code), or none while the translation service is "none". The stored target is left as it is either
// way. `marks` are the system translator's (DesktopModel::translationMarks).
std::optional<std::vector<SettingsChoice>> translationTargetRow(const AppPreferences& settings,
                                                                const std::vector<std::string>& systemTranslationLocales,
                                                                const DesktopLocalization& localization,
                                                                const LanguageMarks& marks = {});

} // namespace TavikDesktop
