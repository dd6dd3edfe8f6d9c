#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "preferences/AppPreferences.hpp"
#include "settings/SettingsStore.h"

namespace TavikDesktop {

inline constexpr std::string_view preferencesKey = "preferences.v1";

using DiagnosticLine = std::function<void(const std::string&)>;

// Reads the stored preferences once and brings them into the range the desktop offers; writes them
// back when that changed anything stored (not for an opacity or mode outside their range alone,
// which are corrected in memory). A member or profile that cannot be read is dropped alone, with a
// diagnostic line. A document whose required members cannot be read is copied to a backup key first
// and a diagnostic line names the backup; the defaults are used then.
AppPreferences loadPreferences(tavik::platform::SettingsStore& store, const AppPreferences& defaults, const DiagnosticLine& diagnostic);

// Writes the whole document; false when it cannot be written (a non-finite number, a failing store),
// in which case the stored value stays as it was.
bool savePreferences(tavik::platform::SettingsStore& store, const AppPreferences& preferences, const DiagnosticLine& diagnostic = {});

} // namespace TavikDesktop
