#pragma once

// The launch-at-login row of the general page: a switch that mirrors the login item and changes it,
// with the issue of a failed change beneath it.

#include <QWidget>

#include "SettingsPageKit.hpp"

class QLabel;

namespace TavikDesktop {

class SettingsSwitch;

class LoginItemSwitch : public QWidget {
    Q_OBJECT
public:
    explicit LoginItemSwitch(SettingsViewBridge& bridge, QWidget* parent = nullptr);
    SettingsSwitch* toggle() const { return switch_; }
    QLabel* issue() const { return issue_; }
    void refresh();

private:
    std::weak_ptr<SettingsView> view_;
    SettingsSwitch* switch_;
    QLabel* issue_;
};

} // namespace TavikDesktop
