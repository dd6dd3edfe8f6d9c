#pragma once

// The general page of the settings window: the application group (interface language, launch at
// login, updates), the audio-source group and the audio-access group. A thin rendering of the
// headless sections; `refresh()` brings it up to date after a change of the model or the working copy.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <optional>

#include "DesktopIssue.hpp"
#include "SettingsSectionPage.hpp"

namespace TavikDesktop {

class SettingsGeneralPage : public SettingsSectionPage {
    Q_OBJECT
public:
    explicit SettingsGeneralPage(SettingsPageContext context, QWidget* parent = nullptr);
    ~SettingsGeneralPage() override;
    void refresh() override;

    SettingsChoiceBox* languagePicker() const { return language_; }
    QCheckBox* launchAtLogin() const { return launchAtLogin_; }
    SettingsChoiceBox* sourcePicker() const { return source_; }
    SettingsChoiceBox* applicationPicker() const { return application_; }
    SettingsChoiceBox* devicePicker() const { return device_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* microphoneButton() const { return microphoneButton_; }
    QPushButton* systemButton() const { return systemButton_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void build();

    // Application group.
    SettingsChoiceBox* language_ = nullptr;
    QCheckBox* launchAtLogin_ = nullptr;
    QWidget* approvalRow_ = nullptr;
    QLabel* loginIssue_ = nullptr;
    // Audio source group.
    SettingsChoiceBox* source_ = nullptr;
    QWidget* applicationRow_ = nullptr;
    SettingsChoiceBox* application_ = nullptr;
    QLabel* singleSourceNote_ = nullptr;
    QWidget* deviceRow_ = nullptr;
    SettingsChoiceBox* device_ = nullptr;
    QWidget* errorRow_ = nullptr;
    QLabel* sourceError_ = nullptr;
    QPushButton* retry_ = nullptr;
    // Audio access group.
    QLabel* microphoneStatus_ = nullptr;
    QPushButton* microphoneButton_ = nullptr;
    QLabel* systemStatus_ = nullptr;
    QPushButton* systemButton_ = nullptr;
    QPushButton* systemSettings_ = nullptr;
    QLabel* accessError_ = nullptr;
    std::optional<DesktopIssue> settingsError_;
};

// The page as the settings window places it.
SettingsGeneralPage* makeGeneralPage(SettingsPageContext context, QWidget* parent = nullptr);

} // namespace TavikDesktop
