#pragma once

// The status menu's recognition-engine submenu and the cloud engine's speaker item: the engines
// offered (titled as the settings window titles them), the engine row's value and the two actions.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "preferences/AppPreferences.hpp"

namespace TavikDesktop {

class DesktopModel;
struct DesktopLocalization;

struct TrayEngine {
    std::string_view titleKey;
    TavikServices::RecognitionBackend backend;
};

inline constexpr std::array<TrayEngine, 2> trayEngines{
    {{"recognition.apple", TavikServices::RecognitionBackend::system},
     {"recognition.soniox", TavikServices::RecognitionBackend::cloud}}};
// The engine the models page chooses ("Use"), where its model is installed.
inline constexpr TrayEngine onDeviceEngine{"recognition.nemotron", TavikServices::RecognitionBackend::onDevice};

// The engines a list offers: the fixed ones, and the on-device engine while it is the current one,
// so that the list shows and marks the choice (and it can be left).
std::vector<TrayEngine> offeredEngines(const TavikServices::RecognitionBackendName& current);

// The engine's title, marked as not set up while the cloud service is not (`cloudSetUp`).
std::string engineTitle(const TrayEngine& engine, bool cloudSetUp, const DesktopLocalization& localization);
// The engine row's value: the engine's title, marked as the list marks it while the cloud service
// is not set up (`cloudSetUp`), or the stored name itself for an engine of no title.
std::string engineRowValue(const TavikServices::RecognitionBackendName& backend, bool cloudSetUp, const DesktopLocalization& localization);
// The speaker item exists only for the cloud engine.
bool offersSpeakerItem(const AppPreferences& preferences);

// Switches the engine, restoring its last choices; a refused switch goes to the settings window as
// its draft, and `openSettings` shows it.
void selectEngine(DesktopModel& model, const TavikServices::RecognitionBackendName& engine, const std::function<void()>& openSettings);
// Speaker separation on or off; nothing once the engine is no longer the cloud one.
void setSpeakers(DesktopModel& model, bool on);

} // namespace TavikDesktop
