/*
 * Turns the stored interface language and the login item's state into plain values for the page to
 * show. The one function only reads its arguments and keeps nothing between calls, so a later
 * change shows after the next call.
 */
#include "settings/SettingsApplicationSection.hpp"

namespace TavikDesktop {

ApplicationSectionRows applicationSectionRows(AppLanguage stored, const LoginItemController& loginItem,
                                              const DesktopLocalization& localization) {
    ApplicationSectionRows rows;
    const std::pair<const char*, AppLanguage> languages[] = {{"settings.language_automatic", AppLanguage::automatic},
                                                             {"settings.language_zh_hans", AppLanguage::simplifiedChinese},
                                                             {"settings.language_en", AppLanguage::english}};
    for (const auto& [key, language] : languages)
        rows.languages.push_back({localizedText(key, localization), std::string(rawValue(language))});
    // Spelled by the same rawValue as the choices above, so the selection can be matched to its
    // entry by comparing text.
    rows.language = rawValue(stored);
    rows.launchAtLogin = loginItem.isEnabled();
    rows.approvalRow = loginItem.status() == LoginItemController::Status::requiresApproval;
    rows.loginIssue = loginItem.issue();
    return rows;
}

} // namespace TavikDesktop
