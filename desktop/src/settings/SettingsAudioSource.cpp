/*
 * Maps the stored capture configuration to the rows of the audio-source group and writes the
 * user's picks back into it. On the way out, audioSourceRows asks settingsSourceChoice which
 * source is chosen and then fills just the rows that source needs. On the way in, the setters
 * change the configuration or preferences they are given, in place. Nothing is cached here, so the
 * rows have to be built again after a write.
 */
#include "settings/SettingsAudioSource.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <utility>

#include "Contracts/Spellings.hpp"
#include "tray/TrayMenuLayout.hpp"

namespace TavikDesktop {

using TavikServices::CaptureSourceKind;

namespace {

// One table serves both directions, so the text sourceChoiceValue gives for a choice is read back
// by parseSourceChoice as the same choice. The array size is written out, so a new choice needs a
// new row and a larger count.
constexpr std::array<TavikServices::Spelling<SourceChoice>, 5> sourceChoiceValues{{
    {SourceChoice::system, "system"},
    {SourceChoice::application, "app"},
    {SourceChoice::microphone, "mic"},
    {SourceChoice::both, "both"},
    {SourceChoice::file, "file"},
}};

} // namespace

std::string_view sourceChoiceValue(SourceChoice choice) { return TavikServices::nameOf(sourceChoiceValues, choice); }

std::optional<SourceChoice> parseSourceChoice(std::string_view value) {
    return TavikServices::kindOf(sourceChoiceValues, value);
}

SourceChoice settingsSourceChoice(const TavikSession::SessionConfiguration& configuration) {
    return currentSourceKind(configuration).value_or(SourceChoice::both);
}

// Picking the application source again replaces an earlier application with the first listed one,
// because the old identifier is not looked at.
void setSettingsSourceChoice(TavikSession::SessionConfiguration& configuration, SourceChoice choice,
                             const std::vector<ApplicationChoice>& applications) {
    if (choice == SourceChoice::microphone) {
        configuration.source = CaptureSourceKind::microphone;
        configuration.applicationExecutable.reset();
        return;
    }
    configuration.source = CaptureSourceKind::system;
    // No identifier and an empty one mean different things here. With nothing listed, the
    // application choice stores the system source and an empty text, while the plain system choice
    // stores no identifier at all.
    if (choice == SourceChoice::application)
        configuration.applicationExecutable = applications.empty() ? std::string{} : applications.front().id;
    else
        configuration.applicationExecutable.reset();
}

std::vector<ApplicationChoice> settingsRunningApplications(
    const std::vector<DesktopApplications::RunningApplication>& running, const std::optional<std::string>& own) {
    std::vector<ApplicationChoice> entries;
    std::set<std::string> taken;
    for (const DesktopApplications::RunningApplication& application : running) {
        // When `own` holds no value it equals no identifier, so no entry is dropped as this
        // program's own.
        if (application.id.empty() || application.id == own || application.backgroundOnly) continue;
        // The set takes an identifier only after the filter above, so a skipped background helper
        // does not keep out a later ordinary instance with the same identifier.
        if (!taken.insert(application.id).second) continue;
        entries.push_back({application.id, application.name.value_or(application.id), std::nullopt, true, application.otherNames});
    }
    // Sorting comes after the duplicates are gone, so which instance wins depends on the order of
    // `running` and not on the names.
    sortByName(entries);
    return entries;
}

std::vector<SettingsChoice> settingsApplicationChoices(const SessionConfiguration& configuration,
                                                       const std::vector<ApplicationChoice>& applications,
                                                       const DesktopLocalization& localization,
                                                       const ApplicationName& nameOf) {
    std::vector<SettingsChoice> choices;
    for (const ApplicationChoice& application : applications) choices.push_back({application.name, application.id});
    const std::optional<std::string>& stored = configuration.applicationExecutable;
    // Keeps an entry for the stored value when its application is not listed, so the picker can
    // still show it as selected. An empty identifier names no application and adds nothing.
    // Without a nameOf function, a stored /opt/player/bin/player is shown by its last path part,
    // player.
    if (stored && !stored->empty() &&
        std::none_of(applications.begin(), applications.end(), [&](const ApplicationChoice& a) { return a.id == *stored; }))
        choices.push_back({localizedText("source.unavailable_named",
                                         {nameOf ? nameOf(*stored) : std::filesystem::path(*stored).filename().string()},
                                         localization),
                           *stored});
    return choices;
}

std::vector<SettingsChoice> settingsDeviceChoices(const AppPreferences& settings, const std::vector<AudioInputDevice>& devices,
                                                  const DesktopLocalization& localization) {
    std::vector<SettingsChoice> choices{{localizedText("source.system_default", localization), ""}};
    for (const AudioInputDevice& device : devices) choices.push_back({device.name, device.uid});
    const std::optional<std::string>& stored = settings.microphoneUID;
    // The missing device keeps its stored identifier as the value, so it stays selected instead of
    // falling back to the system default, and the stored preference is left alone.
    if (stored && std::none_of(devices.begin(), devices.end(), [&](const AudioInputDevice& d) { return d.uid == *stored; }))
        choices.push_back({localizedText("source.device_unavailable", localization), *stored});
    return choices;
}

AudioSourceRows audioSourceRows(const AppPreferences& settings, const std::optional<std::string>& testFile,
                                const std::vector<ApplicationChoice>& applications,
                                const std::vector<AudioInputDevice>& devices, const std::optional<DesktopIssue>& sourcesError,
                                bool loadingSources, const DesktopLocalization& localization,
                                const ApplicationName& nameOf) {
    const SessionConfiguration& c = settings.configuration;
    AudioSourceRows rows;
    if (testFile) {
        rows.sources.push_back({*testFile, std::string(sourceChoiceValue(SourceChoice::file))});
    } else if (!currentSourceKind(c)) {
        // The prompt carries the value "both", the same one settingsSourceChoice falls back to
        // when there is no current kind, so the prompt is the entry that shows as selected.
        rows.sources.push_back(
            {localizedText("source.choose_single", localization), std::string(sourceChoiceValue(SourceChoice::both))});
    }
    for (const SourceOption& option : sourceOptions)
        rows.sources.push_back({localizedText(option.titleKey, localization), std::string(sourceChoiceValue(option.kind))});
    if (testFile) {
        rows.source = SourceChoice::file; // the stored source's rows wait until the file is left
        return rows;
    }
    rows.source = settingsSourceChoice(c);
    if (rows.source == SourceChoice::application) {
        rows.applicationRow = true;
        rows.application = c.applicationExecutable.value_or("");
        rows.applications = settingsApplicationChoices(c, applications, localization, nameOf);
    }
    // Tests the stored kind and not rows.source, which is also `both` for other sources that
    // cannot be used.
    rows.singleSourceNote = c.source == CaptureSourceKind::both;
    if (c.source == CaptureSourceKind::microphone) {
        rows.deviceRow = true;
        rows.device = settings.microphoneUID.value_or("");
        rows.devices = settingsDeviceChoices(settings, devices, localization);
        rows.sourceError = sourcesError;
        // A retry is offered only once the running load has ended.
        rows.retryEnabled = !loadingSources;
    }
    return rows;
}

void setSettingsApplication(SessionConfiguration& configuration, const std::string& application) {
    configuration.applicationExecutable = application;
}

void setSettingsMicrophone(AppPreferences& settings, const std::string& uid) {
    // The system default is stored as no value. An empty text kept here would make
    // settingsDeviceChoices list it as an unavailable device, unless a device had an empty
    // identifier.
    if (uid.empty())
        settings.microphoneUID.reset();
    else
        settings.microphoneUID = uid;
}

} // namespace TavikDesktop
