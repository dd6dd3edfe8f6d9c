#pragma once

// The general page of the settings window: the application group (interface language, launch at
// login, updates), the audio-source group and the audio-access group. A thin rendering of the
// headless sections over the settings view.

#include <QLabel>
#include <QPushButton>

#include <functional>
#include <optional>
#include <string>

#include "access/AudioAccessSection.hpp"
#include "model/DesktopIssue.hpp"
#include "settings/SettingsBlockWidgets.hpp"
#include "settings/SettingsSectionPage.hpp"

namespace TavikDesktop {

// The machine's way to open the sound settings for an access row ("Privacy_Microphone" or
// "Privacy_ScreenCapture"): the desktop's own sound settings or the sound server's volume control.
// The failure, none when they opened.
std::optional<DesktopIssue> openSoundSettings(const std::string& anchor);

// Shows the installed program in the file manager: the folder of its desktop entry, else its own.
// Why it could not, none when it did.
std::optional<DesktopIssue> revealInstalledProgram();

struct GeneralPageOptions {
    OpenAudioSettings openAudioSettings = openSoundSettings;
    std::function<std::optional<DesktopIssue>()> revealProgram = revealInstalledProgram;
    // The software-update rows in an interface language, when the desktop has an updater
    // (AppUpdateSettings).
    std::function<QWidget*(const DesktopLocalization&)> updateSettings{};
    // The clock of the access rows' progress delay.
    tavik::platform::ClockRef clock = tavik::platform::Clock::continuous();
};

class SettingsGeneralPage : public SettingsSectionPage {
    Q_OBJECT
public:
    SettingsGeneralPage(SettingsViewBridge& bridge, GeneralPageOptions options, QWidget* parent = nullptr);
    void refresh() override;

    SettingsChoiceButton* languagePicker() const { return language_; }
    SettingsSwitch* launchAtLogin() const { return launchAtLogin_; }
    SettingsChoiceButton* sourcePicker() const { return source_; }
    SettingsChoiceButton* applicationPicker() const { return application_; }
    SettingsChoiceButton* devicePicker() const { return device_; }
    QWidget* applicationRow() const { return applicationRow_; }
    QWidget* deviceRow() const { return deviceRow_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* microphoneButton() const { return microphoneButton_; }
    QPushButton* systemButton() const { return systemButton_; }
    QWidget* systemProgress() const { return systemProgress_; }

private:
    void build();

    GeneralPageOptions options_;
    // Application group.
    SettingsChoiceButton* language_ = nullptr;
    SettingsSwitch* launchAtLogin_ = nullptr;
    QWidget* approvalRow_ = nullptr;
    QLabel* loginIssue_ = nullptr;
    // Audio source group.
    SettingsChoiceButton* source_ = nullptr;
    QWidget* applicationRow_ = nullptr;
    SettingsChoiceButton* application_ = nullptr;
    SettingsNote* singleSourceNote_ = nullptr;
    QWidget* deviceRow_ = nullptr;
    SettingsChoiceButton* device_ = nullptr;
    QWidget* errorRow_ = nullptr;
    QLabel* sourceError_ = nullptr;
    QPushButton* retry_ = nullptr;
    // Audio access group.
    std::shared_ptr<AccessProgressDelay> microphoneDelay_;
    std::shared_ptr<AccessProgressDelay> systemDelay_;
    QWidget* microphoneProgress_ = nullptr;
    QWidget* systemProgress_ = nullptr;
    QLabel* microphoneStatus_ = nullptr;
    QPushButton* microphoneButton_ = nullptr;
    QLabel* systemStatus_ = nullptr;
    QPushButton* systemButton_ = nullptr;
    QPushButton* systemSettings_ = nullptr;
    QLabel* accessError_ = nullptr;
    std::optional<DesktopIssue> settingsError_;
};

// The page the settings window shows for `general`.
SettingsGeneralPage* makeGeneralPage(SettingsViewBridge& bridge, GeneralPageOptions options = {});

} // namespace TavikDesktop
