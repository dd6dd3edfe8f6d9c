#include "tray/TrayStatusItem.hpp"

#include <QCursor>

#include "common/WidgetText.hpp"
#include "settings/ApplicationIcon.hpp"

namespace TavikDesktop {

TrayStatusItem::TrayStatusItem(std::shared_ptr<TrayMenuController> controller) : view_(std::move(controller)) {
    icon_.setIcon(applicationIcon());
    icon_.setToolTip(QStringLiteral("Tavik"));
    icon_.setContextMenu(view_.menu());
    // Under a StatusNotifierItem host the menu now goes over D-Bus, and its labels are written anew
    // for a menu the desktop draws.
    view_.sync();
    // An X11 tray reports a left click as a trigger without opening the context menu itself.
    QObject::connect(&icon_, &QSystemTrayIcon::activated, view_.menu(), [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && !view_.menu()->isVisible()) view_.menu()->popup(QCursor::pos());
    });
    icon_.show();
}

void TrayStatusItem::showIssue(const std::optional<std::string>& sentence) {
    if (sentence == issue_) return;
    issue_ = sentence;
    icon_.setIcon(sentence ? alertIcon() : applicationIcon());
    icon_.setToolTip(sentence ? qtText(*sentence) : QStringLiteral("Tavik"));
}

void TrayStatusItem::remove() {
    view_.menu()->hide();
    icon_.hide();
}

} // namespace TavikDesktop
