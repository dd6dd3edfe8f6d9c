#pragma once

// The general page's application group as plain values: the interface-language choice (stored in
// the model at once, outside the working copy) and the launch-at-login rows.

#include <optional>
#include <string>
#include <vector>

#include "model/DesktopIssue.hpp"
#include "access/LoginItemController.hpp"
#include "settings/SettingsChoicePicker.hpp"

namespace TavikDesktop {

struct ApplicationSectionRows {
    std::vector<SettingsChoice> languages; // automatic, Simplified Chinese, English (raw values)
    std::string language;                  // the stored choice's raw value
    bool launchAtLogin = false;
    bool approvalRow = false; // the entry waits for the user's approval
    std::optional<DesktopIssue> loginIssue{};
};

ApplicationSectionRows applicationSectionRows(AppLanguage stored, const LoginItemController& loginItem,
                                              const DesktopLocalization& localization);

} // namespace TavikDesktop
