/*
 * Translates between the page's single source choice and the two configuration fields behind it,
 * and builds the list of running applications. Reading and writing mirror each other for "mic",
 * "app" and "system".
 */
#include "SettingsAudioSource.hpp"

#include <set>

namespace TavikDesktop {

std::string settingsSourceChoice(const TavikSession::SessionConfiguration& configuration) {
    if (configuration.source == "both") return "both";
    if (configuration.source == "mic") return "mic";
    // Tests for presence, not content: an empty identifier still reads as "app", so the choice
    // survives when no application was listed.
    return configuration.applicationBundleID ? "app" : "system";
}

void setSettingsSourceChoice(TavikSession::SessionConfiguration& configuration, const std::string& choice,
                             const std::vector<ApplicationChoice>& applications) {
    if (choice == "mic") {
        configuration.source = "mic";
        configuration.applicationBundleID.reset();
        return;
    }
    configuration.source = "system";
    if (choice == "app")
        configuration.applicationBundleID = applications.empty() ? std::string{} : applications.front().id;
    else
        configuration.applicationBundleID.reset();
}

std::vector<ApplicationChoice> settingsRunningApplications(
    const std::vector<DesktopApplications::RunningApplication>& running, const std::optional<std::string>& own) {
    std::vector<ApplicationChoice> entries;
    std::set<std::string> taken;
    for (const DesktopApplications::RunningApplication& application : running) {
        // When own is empty it equals no identifier, so no application is left out on its account.
        if (application.id.empty() || application.id == own) continue;
        // insert reports false for an identifier already taken, which skips further instances of
        // the same application.
        if (!taken.insert(application.id).second) continue;
        entries.push_back({application.id, application.name.value_or(application.id), std::nullopt, true});
    }
    sortByName(entries);
    return entries;
}

} // namespace TavikDesktop
