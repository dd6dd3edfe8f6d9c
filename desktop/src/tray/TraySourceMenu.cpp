/*
 * Turns the stored preferences and the connected microphones into menu texts and entries, and
 * writes choices back to the model. The functions that build texts and entries only read what they
 * are given. Each select function copies the model's preferences, edits the copy and passes it to
 * applyPreferences() in one call, so the model is never handed a half-changed source.
 */
#include "tray/TraySourceMenu.hpp"

#include <algorithm>

#include "model/DesktopModel.hpp"
#include "tray/TrayMenuLayout.hpp"

namespace TavikDesktop {

std::string sourceRowValue(const AppPreferences& preferences, const std::optional<std::string>& testFile,
                           const DesktopLocalization& localization) {
    if (testFile) return *testFile;
    const auto kind = currentSourceKind(preferences.configuration);
    for (const auto& option : sourceOptions)
        if (option.kind == kind) return localizedText(option.titleKey, localization);
    // Reached when the stored kind is not in sourceOptions, such as both.
    return localizedText("source.choose_single", localization);
}

std::string currentMicrophoneName(const AppPreferences& preferences, const std::vector<AudioInputDevice>& microphones,
                                  const DesktopLocalization& localization) {
    if (!preferences.microphoneUID) return localizedText("source.system_default", localization);
    for (const auto& device : microphones)
        if (device.uid == *preferences.microphoneUID) return device.name;
    return localizedText("source.selected_unavailable_short", localization);
}

std::vector<MicrophoneMenuEntry> microphoneMenu(const AppPreferences& preferences,
                                                const std::vector<AudioInputDevice>& microphones,
                                                const DesktopLocalization& localization) {
    const auto& chosen = preferences.microphoneUID;
    std::vector<MicrophoneMenuEntry> entries{
        {localizedText("source.system_default", localization), std::nullopt, !chosen, true}};
    // An empty choice equals no uid, so without a chosen microphone only the default entry is
    // ticked.
    for (const auto& device : microphones) entries.push_back({device.name, device.uid, chosen == device.uid, true});
    const bool present = std::any_of(microphones.begin(), microphones.end(),
                                     [&](const auto& device) { return chosen == device.uid; });
    // Keeps an absent choice visible: with b chosen and only a connected, the entries are the
    // default, a, and a ticked, disabled one carrying uid b.
    if (chosen && !present) entries.push_back({localizedText("source.selected_unavailable", localization), chosen, true, false});
    return entries;
}

void selectSource(DesktopModel& model, SourceChoice kind, const std::function<void()>& chooseApplication) {
    auto preferences = model.preferences();
    // Must precede the read of remembered below, and the overwriting of the source fields further
    // down.
    preferences.updateRemembered(); // keeps the current application while another source is active
    const auto remembered = preferences.remembered ? *preferences.remembered
                                                   : RememberedSettings::from(preferences.configuration);
    // Returns before anything is changed, so cancelling the chooser leaves the source and the test
    // file as they were.
    if (kind == SourceChoice::application && !remembered.applicationExecutable) {
        if (chooseApplication) chooseApplication();
        return;
    }
    model.leaveTestFile();
    using TavikServices::CaptureSourceKind;
    preferences.configuration.source = kind == SourceChoice::microphone ? CaptureSourceKind::microphone : CaptureSourceKind::system;
    // Cleared for the other kinds, since a system source with an executable means one application.
    preferences.configuration.applicationExecutable =
        kind == SourceChoice::application ? remembered.applicationExecutable : std::nullopt;
    preferences.configuration.microphoneDeviceID.reset();
    model.applyPreferences(std::move(preferences));
}

void selectApplication(DesktopModel& model, const std::string& executable) {
    auto preferences = model.preferences();
    preferences.configuration.source = TavikServices::CaptureSourceKind::system;
    preferences.configuration.applicationExecutable = executable;
    preferences.configuration.microphoneDeviceID.reset();
    model.applyPreferences(std::move(preferences));
}

void selectMicrophone(DesktopModel& model, std::optional<std::string> uid) {
    auto preferences = model.preferences();
    // Changes only which microphone is preferred; the active source stays as it is.
    preferences.microphoneUID = std::move(uid);
    model.applyPreferences(std::move(preferences));
}

} // namespace TavikDesktop
