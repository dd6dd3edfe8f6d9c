/*
 * Decides which recognition engines are listed and how they are titled, and carries out the menu's
 * engine and speaker choices. Both actions edit a copy of the model's preferences and hand it back
 * through applyPreferences(). The engine row's value is found through the same list and title
 * functions as the submenu, so the two read alike.
 */
#include "tray/TrayEngineMenu.hpp"

#include "localization/Localization.hpp"

#include "model/DesktopChoices.hpp"
#include "model/DesktopModel.hpp"

namespace TavikDesktop {

std::string engineTitle(const TrayEngine& engine, bool cloudSetUp, const DesktopLocalization& localization) {
    const std::string title = localizedText(engine.titleKey, localization);
    return engine.backend == TavikServices::RecognitionBackend::cloud && !cloudSetUp
               ? localizedText("service.not_set_up", {title}, localization)
               : title;
}

std::string engineRowValue(const TavikServices::RecognitionBackendName& backend, bool cloudSetUp,
                           const DesktopLocalization& localization) {
    // Passing the backend itself as the current one makes the on-device engine part of the list,
    // so it too gets its title here.
    for (const auto& engine : offeredEngines(backend))
        if (backend == engine.backend) return engineTitle(engine, cloudSetUp, localization);
    return backend.spelling();
}

std::vector<TrayEngine> offeredEngines(const TavikServices::RecognitionBackendName& current) {
    std::vector<TrayEngine> engines(trayEngines.begin(), trayEngines.end());
    // Two engines in general, three while the on-device one is current.
    if (current == onDeviceEngine.backend) engines.push_back(onDeviceEngine);
    return engines;
}

bool offersSpeakerItem(const AppPreferences& preferences) {
    return preferences.configuration.backend == TavikServices::RecognitionBackend::cloud;
}

void selectEngine(DesktopModel& model, const TavikServices::RecognitionBackendName& engine, const std::function<void()>& openSettings) {
    auto preferences = model.preferences();
    preferences.selectEngine(engine, speechLocales(engine, model.supportedSpeechLocales()));
    // Passed as a copy, because a refused set is still needed below as the settings draft; the
    // draft is set before the window is opened.
    if (model.applyPreferences(preferences)) return;
    model.updateSettingsDraft(std::move(preferences));
    if (openSettings) openSettings();
}

void setSpeakers(DesktopModel& model, bool on) {
    auto preferences = model.preferences();
    // Judged on the preferences as they are now, so a click on an item built before an engine
    // switch has no effect.
    if (!offersSpeakerItem(preferences)) return;
    preferences.configuration.diarization = on;
    model.applyPreferences(std::move(preferences));
}

} // namespace TavikDesktop
