#pragma once

// The general page's audio-source choice over the working copy's session configuration, and the
// running applications it offers. An application source is stored as the system source with an
// application identifier; an empty identifier means the application source is chosen but no
// application is yet.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "catalogue/DesktopApplications.hpp"
#include "model/DesktopIssue.hpp"
#include "SessionConfiguration.hpp"
#include "settings/SettingsChoicePicker.hpp"
#include "tray/TraySourceMenu.hpp"

namespace TavikDesktop {

// As currentSourceKind answers; both for a stored source no start can use (both itself, a file, a
// spelling this build does not know), whose choice asks for one source.
SourceChoice settingsSourceChoice(const TavikSession::SessionConfiguration& configuration);
// The microphone clears the application; the application takes the first listed one (the empty
// identifier when none is listed); anything else, both included, is the system's audio without application.
void setSettingsSourceChoice(TavikSession::SessionConfiguration& configuration, SourceChoice choice,
                             const std::vector<ApplicationChoice>& applications);

// A choice's value in the page's source list ("system", "app", "mic", "both", "file"), and the
// choice a value names (none for a value outside the list).
std::string_view sourceChoiceValue(SourceChoice choice);
std::optional<SourceChoice> parseSourceChoice(std::string_view value);

// The running applications as the page lists them: one entry per identifier (the first instance
// wins), none without an identifier, for this program or for a background-only helper, named by
// their identifier when they have no name, sorted by name (stable).
std::vector<ApplicationChoice> settingsRunningApplications(
    const std::vector<DesktopApplications::RunningApplication>& running, const std::optional<std::string>& own);

// The group's rows for the working copy, the lists last loaded and their failure.
struct AudioSourceRows {
    std::vector<SettingsChoice> sources; // the test file, or "source.choose_single" for a source no start can use, leads
    SourceChoice source = SourceChoice::system; // the file for the test file, else settingsSourceChoice (both: the leading prompt)
    bool applicationRow = false;         // while the choice is the application
    std::string application;             // the stored identifier, "" when none
    std::vector<SettingsChoice> applications{};
    bool singleSourceNote = false;       // while both is stored
    bool deviceRow = false;              // while the source is the microphone
    std::string device;                  // the stored device, "" for the system default
    std::vector<SettingsChoice> devices{};
    std::optional<DesktopIssue> sourceError{}; // shown with a retry button, microphone only
    bool retryEnabled = false;
};

// The name an application goes by in every list and row (the catalogue's); its file name without one.
using ApplicationName = std::function<std::string(const std::string& application)>;

// The listed applications by name, then the stored one that is not listed, named as not running.
std::vector<SettingsChoice> settingsApplicationChoices(const SessionConfiguration& configuration,
                                                       const std::vector<ApplicationChoice>& applications,
                                                       const DesktopLocalization& localization,
                                                       const ApplicationName& nameOf = {});
// The system default (""), the devices in the order listed, then the stored one that is not connected.
std::vector<SettingsChoice> settingsDeviceChoices(const AppPreferences& settings, const std::vector<AudioInputDevice>& devices,
                                                  const DesktopLocalization& localization);

// `testFile`: the file every session captions, by its file name; it leads the sources as the choice.
AudioSourceRows audioSourceRows(const AppPreferences& settings, const std::optional<std::string>& testFile,
                                const std::vector<ApplicationChoice>& applications,
                                const std::vector<AudioInputDevice>& devices, const std::optional<DesktopIssue>& sourcesError,
                                bool loadingSources, const DesktopLocalization& localization,
                                const ApplicationName& nameOf = {});

// The application picker of the row stores what it is given, the empty text included.
void setSettingsApplication(SessionConfiguration& configuration, const std::string& application);
// "" is the system default device.
void setSettingsMicrophone(AppPreferences& settings, const std::string& uid);

} // namespace TavikDesktop
