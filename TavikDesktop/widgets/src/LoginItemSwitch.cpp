/*
 * Shows the login item as a switch and passes the user's toggles to it. After a toggle, refresh()
 * reads the item back, so the switch shows what the item reports even where that differs from the
 * click. Changes signalled by the bridge go through the same refresh().
 */
#include "LoginItemSwitch.hpp"

#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "SettingsBlockWidgets.hpp"
#include "WidgetText.hpp"

namespace TavikDesktop {

LoginItemSwitch::LoginItemSwitch(SettingsViewBridge& bridge, QWidget* parent)
    : QWidget(parent), view_(bridge.shared()) {
    const DesktopLocalization text = bridge.view().localization();
    const QString title = localizedQtText("settings.launch_at_login", text);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    switch_ = new SettingsSwitch(title);
    layout->addWidget(settingRow(title, switch_));
    issue_ = new QLabel(this);
    issue_->setWordWrap(true);
    issue_->setStyleSheet(QStringLiteral("color: #d33;"));
    layout->addWidget(issue_);
    connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
        // The view is held weakly; once it is gone, a toggle changes no login item.
        if (auto view = view_.lock()) view->loginItem().setEnabled(on);
        refresh();
    });
    connect(&bridge, &SettingsViewBridge::changed, this, &LoginItemSwitch::refresh);
    refresh();
}

void LoginItemSwitch::refresh() {
    auto view = view_.lock();
    if (!view) return;
    LoginItemController& item = view->loginItem();
    // Without the blocker, setChecked() would emit toggled and write the state back to the item.
    const QSignalBlocker blocker(switch_);
    switch_->setChecked(item.isEnabled());
    issue_->setText(item.issue() ? qtText(item.issue()->message(view->localization())) : QString());
    issue_->setVisible(item.issue().has_value());
}

} // namespace TavikDesktop
