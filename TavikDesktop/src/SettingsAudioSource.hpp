#pragma once

// The general page's audio-source choice over the working copy's session configuration, and the
// running applications it offers. An application source is stored as source "system" with an
// application identifier; an empty identifier means the application source is chosen but no
// application is yet.

#include <optional>
#include <string>
#include <vector>

#include "ApplicationCatalogue.hpp"
#include "SessionConfiguration.hpp"

namespace TavikDesktop {

// "both", "mic", "app" or "system".
std::string settingsSourceChoice(const TavikSession::SessionConfiguration& configuration);
// "mic" clears the application; "app" takes the first listed application (the empty identifier
// when none is listed); anything else, "both" included, is the system's audio without application.
void setSettingsSourceChoice(TavikSession::SessionConfiguration& configuration, const std::string& choice,
                             const std::vector<ApplicationChoice>& applications);

// The running applications as the page lists them: one entry per identifier (the first instance
// wins), none without an identifier or for this program, named by their identifier when they have
// no name, sorted by name (stable).
std::vector<ApplicationChoice> settingsRunningApplications(
    const std::vector<DesktopApplications::RunningApplication>& running, const std::optional<std::string>& own);

} // namespace TavikDesktop
