#pragma once

// What the general and languages pages need of the settings window around them: the model, the
// working copy of the preferences and how an edit of it is handed on, the source lists, the
// launch-at-login controller and the actions the desktop gives.

#include <functional>
#include <memory>
#include <string>

#include "AppPreferences.hpp"
#include "DesktopModel.hpp"
#include "LoginItemController.hpp"
#include "SettingsSources.hpp"
#include "clock/MainThread.h"

class QWidget;

namespace TavikDesktop {

struct SettingsPageContext {
    std::shared_ptr<DesktopModel> model;
    std::shared_ptr<tavik::platform::MainExecutor> main;
    // The working copy, and an edit of it: the window applies it through the model and keeps it as
    // the settings draft. The pages refresh themselves after each edit they make.
    std::function<AppPreferences()> settings;
    std::function<void(AppPreferences)> edit;
    std::shared_ptr<SettingsSources> sources;
    std::shared_ptr<LoginItemController> loginItem;
    std::function<void()> chooseApplication;
    // Opens the sound settings for an access row ("Privacy_Microphone" or "Privacy_ScreenCapture");
    // false when it could not.
    std::function<bool(const std::string& anchor)> openAudioSettings;
    // The software-update rows, when the desktop has an updater.
    std::function<QWidget*()> updateSettings;
    int pickerWidth = 220;
};

// The machine's way to open the sound settings: the sound server's volume control, on its input
// devices or its recording streams.
bool openSoundSettings(const std::string& anchor);

} // namespace TavikDesktop
