#pragma once

// Focus rings that follow the input used last in a window: shown after a key press, hidden after a
// click (SettingsInputModality decides; Qt's styles draw a ring only while the window carries
// Qt::WA_KeyboardFocusChange). Main thread only.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "settings/SettingsInputModality.hpp"

namespace TavikDesktop {

// The modality's reading of an application event, when it is a key press or a mouse press on a
// widget; none for any other event.
std::optional<SettingsInputEvent> settingsInputEvent(QObject* watched, QEvent* event);

// Shows or hides the focus ring of `window`'s focused widget.
void showFocusRings(QWidget* window, bool shown);

// For a window that keeps no binding of its own (the application picker): watches the
// application's events while the window exists and shows its rings after keyboard use.
class FocusRings final : public QObject {
public:
    explicit FocusRings(QWidget* window);
    ~FocusRings() override;
    bool keyboardNavigation() const noexcept { return keyboard_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    SettingsInputModality modality_;
    bool keyboard_ = false;
};

} // namespace TavikDesktop
