/*
 * Turns mouse, keyboard and accessibility input on one button into calls on a PreviewHold, which
 * reports back through its begin and end callbacks. Those callbacks repaint the button, switch an
 * application-wide event filter on or off, and then run the public begin and end functions. Losing
 * activation, being hidden and being destroyed are reported to the hold too, since no release may
 * reach the button in those cases. The newest button is published through a static guarded
 * pointer.
 */
#include "settings/PreviewHoldButton.hpp"

#include <QApplication>
#include <QKeyEvent>

#include "settings/CaptionPreviewLink.hpp"
#include "common/WidgetText.hpp"

namespace TavikDesktop {
namespace {

PreviewHold::Key holdKey(int key) {
    switch (key) {
    case Qt::Key_Space: return PreviewHold::Key::space;
    case Qt::Key_Return:
    case Qt::Key_Enter: return PreviewHold::Key::enter;
    case Qt::Key_Escape: return PreviewHold::Key::escape;
    default: return PreviewHold::Key::other;
    }
}

} // namespace

// The guarded pointer turns null when its button is destroyed, so a reader only has to check for
// null.
QPointer<PreviewHoldButton>& PreviewHoldButton::active() {
    static QPointer<PreviewHoldButton> button;
    return button;
}

PreviewHoldButton::PreviewHoldButton(PreviewHold::Schedule schedule, const DesktopLocalization& localization,
                                     QWidget* parent)
    : QPushButton(localizedQtText("preview.hold", localization), parent), hold_(PreviewHold::make(std::move(schedule))) {
    setAccessibleDescription(localizedQtText("preview.hold_accessibility", localization));
    setFocusPolicy(Qt::StrongFocus);
    paintHeld(false);
    // The hold is shared and can outlive the button, so its callbacks check a guarded pointer
    // instead of relying on this.
    QPointer<PreviewHoldButton> self = this;
    hold_->begin = [self] {
        if (!self) return;
        self->paintHeld(true);
        // Watched only while held: a release anywhere in the application ends the hold.
        qApp->installEventFilter(self);
        self->begin();
    };
    hold_->end = [self] {
        if (!self) return;
        // The filter goes and the normal look returns before end() runs, so outside code finds the
        // button already released.
        qApp->removeEventFilter(self);
        self->paintHeld(false);
        self->end();
    };
    // Only an accessibility press clicks the button: mouse and keys are handled below.
    connect(this, &QPushButton::clicked, this, [this] { hold_->accessibilityPress(); });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) hold_->focusLost();
    });
    active() = this;
}

PreviewHoldButton::~PreviewHoldButton() {
    // The hold is told first, while its callbacks still reach this button. They are then replaced
    // by empty functions, so a later call does nothing.
    hold_->removed();
    hold_->begin = [] {};
    hold_->end = [] {};
    qApp->removeEventFilter(this);
    // A newer button may have registered itself since, and its entry must stay.
    if (active() == this) {
        active() = nullptr;
        // The hole for this button leaves the preview mask.
        if (previewPlacementHook()) previewPlacementHook()();
    }
}

void PreviewHoldButton::paintHeld(bool held) {
    setStyleSheet(QStringLiteral("QPushButton { background-color: rgba(0, 0, 0, %1); color: white; border: none; "
                                 "border-radius: 6px; padding: 0 8px; }")
                      .arg(held ? 0.45 : 0.3));
}

// A left press is kept from QPushButton, which would emit clicked on the release and so start an
// accessibility press as well.
void PreviewHoldButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QPushButton::mousePressEvent(event);
    setFocus(Qt::MouseFocusReason);
    hold_->mouseDown();
}

void PreviewHoldButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QPushButton::mouseReleaseEvent(event);
    hold_->mouseUp();
}

void PreviewHoldButton::keyPressEvent(QKeyEvent* event) {
    if (!hold_->keyDown(holdKey(event->key()), event->isAutoRepeat())) QPushButton::keyPressEvent(event);
}

void PreviewHoldButton::keyReleaseEvent(QKeyEvent* event) {
    // A key held down can produce repeated releases; counting them would end the hold while the
    // key is still down.
    if (event->isAutoRepeat() || !hold_->keyUp(holdKey(event->key()))) QPushButton::keyReleaseEvent(event);
}

void PreviewHoldButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) hold_->focusLost();
    QPushButton::changeEvent(event);
}

void PreviewHoldButton::hideEvent(QHideEvent* event) {
    hold_->focusLost(); // the window closes or the page goes
    QPushButton::hideEvent(event);
}

// The button's own events are left to its handlers above, and objects that are not widgets are
// skipped, because a window object sees the same input before its widget does. One release is thus
// not handled twice.
bool PreviewHoldButton::eventFilter(QObject* watched, QEvent* event) {
    // A left release anywhere ends the hold; the event still reaches its target.
    if (watched == this || !watched->isWidgetType()) return QPushButton::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        hold_->mouseUp();
    // Escape, or letting go of Space or Return, ends the hold wherever the focus went.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (holdKey(key->key()) == PreviewHold::Key::escape && hold_->keyDown(PreviewHold::Key::escape, false)) return true;
    }
    if (event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (!key->isAutoRepeat() && hold_->keyUp(holdKey(key->key()))) return true;
    }
    return QPushButton::eventFilter(watched, event);
}

} // namespace TavikDesktop
