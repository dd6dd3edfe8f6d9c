#include "common/FocusRings.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

namespace TavikDesktop {

std::optional<SettingsInputEvent> settingsInputEvent(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if ((type != QEvent::KeyPress && type != QEvent::MouseButtonPress) || !watched->isWidgetType()) return std::nullopt;
    SettingsInputEvent input;
    input.window = reinterpret_cast<SettingsWindowId>(static_cast<QWidget*>(watched)->window());
    if (type == QEvent::KeyPress) {
        input.kind = SettingsInputEvent::Kind::keyDown;
        input.command = static_cast<QKeyEvent*>(event)->modifiers() & Qt::ControlModifier;
    } else {
        const auto button = static_cast<QMouseEvent*>(event)->button();
        input.kind = button == Qt::LeftButton    ? SettingsInputEvent::Kind::leftMouseDown
                     : button == Qt::RightButton ? SettingsInputEvent::Kind::rightMouseDown
                                                 : SettingsInputEvent::Kind::other;
    }
    return input;
}

void showFocusRings(QWidget* window, bool shown) {
    if (!window || window->testAttribute(Qt::WA_KeyboardFocusChange) == shown) return;
    window->setAttribute(Qt::WA_KeyboardFocusChange, shown);
    if (QWidget* focused = window->focusWidget()) focused->update();
}

FocusRings::FocusRings(QWidget* window) : QObject(window), window_(window) {
    modality_.keyboardNavigation = [this] { return keyboard_; };
    modality_.setKeyboardNavigation = [this](bool on) {
        keyboard_ = on;
        showFocusRings(window_, on);
    };
    modality_.movedToWindow(reinterpret_cast<SettingsWindowId>(window));
    qApp->installEventFilter(this);
}

FocusRings::~FocusRings() { qApp->removeEventFilter(this); }

bool FocusRings::eventFilter(QObject* watched, QEvent* event) {
    if (const auto input = settingsInputEvent(watched, event)) modality_.handle(*input);
    return QObject::eventFilter(watched, event);
}

} // namespace TavikDesktop
