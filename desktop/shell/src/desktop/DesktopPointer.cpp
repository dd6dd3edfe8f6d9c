// Pointer interaction with the overlay: moving and resizing it, and the text-selection session
// shared with the application. Mouse events of the overlay window reach the desktop through an
// event filter before the application sees them; X11 shows a client nothing of other clients'
// mouse events, so presses and releases elsewhere are noticed by polling the pointer.

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include "desktop/Desktop.hpp"

namespace TavikDesktop {

namespace {

// Side of the square close control. pointerPressed puts its left edge 28 in from the right and its
// top at 4, so a view 400 wide has it at x 372 to 394 and y 4 to 26, leaving 6 free at the right.
constexpr double closeSize = 22;

// The global pointer in y-up screen coordinates.
QPointF screenPoint(QPointF global) {
    // With a height of 1080, a global y of 100 becomes 980. Without a screen the height is 0 and y
    // is merely negated, which the drag tolerates because it uses only the difference of two such
    // points.
    auto* screen = QGuiApplication::primaryScreen();
    const double height = screen ? screen->geometry().height() : 0;
    return {global.x(), height - global.y()};
}

// Mouse event numbers of the diagnostics (see CaptionBenchmark::PointerRecord).
int eventNumber(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) {
    // Releases must keep the numbers 2, 4 and 26, which trackPointerEvent tests for. A move is
    // numbered by what is held, left before right, so left and right together give 6; with nothing
    // held it is 5.
    switch (type) {
    case QEvent::MouseButtonPress:
        return button == Qt::LeftButton ? 1 : button == Qt::RightButton ? 3 : 25;
    case QEvent::MouseButtonRelease:
        return button == Qt::LeftButton ? 2 : button == Qt::RightButton ? 4 : 26;
    default:
        return (held & Qt::LeftButton) ? 6 : (held & Qt::RightButton) ? 7 : held ? 27 : 5;
    }
}

Qt::MouseButtons heldButtons(int buttons) {
    Qt::MouseButtons held;
    if (buttons & 1) held |= Qt::LeftButton;
    if (buttons & 2) held |= Qt::RightButton;
    if (buttons & 4) held |= Qt::MiddleButton;
    return held;
}

// Hands the window's mouse events to the desktop. It holds the desktop weakly, so an event that
// arrives after the desktop is gone passes through untouched.
class OverlayEventFilter final : public QObject {
public:
    explicit OverlayEventFilter(std::weak_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove) return false;
        auto desktop = desktop_.lock();
        if (!desktop) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        return desktop->localPointerEvent(type, mouse->button(), mouse->buttons(), mouse->position(), mouse->globalPosition());
    }

private:
    std::weak_ptr<Desktop> desktop_;
};

} // namespace

void Desktop::installEventFilter(QWindow* window) {
    // The desktop must already be owned by a shared_ptr, or weak_from_this is empty and the filter
    // lets everything pass. The desktop keeps ownership of the filter; Qt does not take it.
    eventFilter_ = std::make_unique<OverlayEventFilter>(weak_from_this());
    window->installEventFilter(eventFilter_.get());
}

bool Desktop::localPointerEvent(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPointF point,
                                QPointF global) {
    // A drag under way takes the left button's moves and its release.
    if (pointerDrag_) {
        if (type == QEvent::MouseMove && (buttons & Qt::LeftButton)) return pointerMoved(global);
        if (type == QEvent::MouseButtonRelease && button == Qt::LeftButton) return pointerReleased(point);
    }
    const bool leftUp = type == QEvent::MouseButtonRelease && button == Qt::LeftButton;
    trackPointerEvent("local", eventNumber(type, button, buttons), leftUp ? std::optional(point) : std::nullopt, true);
    return type == QEvent::MouseButtonPress && button == Qt::LeftButton && pointerPressed(point, global);
}

// Starts a drag if the press is the overlay's to take. An edge hit skips the checks for the close
// control and the text; with edges 0 the press must lie inside the view and miss both, and the
// drag then moves the overlay.
bool Desktop::pointerPressed(QPointF point, QPointF global) {
    if (!expanded_ || model_->previewActive() || !model_->showsOverlay() || !overlay_ || !overlay_->exists()) return false;
    const QSizeF size = overlay_->viewSize();
    const QRectF bounds(QPointF(0, 0), size);
    const auto edges = overlayEdges(point.x(), point.y(), size.width(), size.height());
    if (edges == 0) {
        if (!bounds.contains(point)) return false;
        // The application handles its close control and starts text selections itself.
        if (QRectF(size.width() - 28, 4, closeSize, closeSize).contains(point)) return false;
        for (const auto& text : textRegions_)
            if (text.contains(point)) return false;
    }
    // A drag and a text selection exclude each other, so an open selection is closed, and the
    // application told, before pointerDrag_ is set.
    if (selectionPhase_ != 0) {
        endSelection();
        updateHover(false);
        refresh(false);
    }
    const auto screen = overlay_->screenWorkArea();
    const QPointF origin = screenPoint(global);
    // Keeps the pointer and the frame as they were at the press, since pointerMoved works out each
    // new frame from that start. The overlay's own frame stands in when no work area is found.
    pointerDrag_ = OverlayDrag{edges, origin.x(), origin.y(), overlay_->frame(), screen ? screen->second : overlay_->frame()};
    updateCursor();
    refresh(false);
    return true;
}

bool Desktop::pointerMoved(QPointF global) {
    if (!pointerDrag_ || !overlay_ || !overlay_->exists()) return false;
    // Pass-through switched on meanwhile, with the overlay collapsed: the drag is over.
    if (passthrough() && !expanded_) {
        updateHover(true);
        return false;
    }
    // The offset is the total since the press, not the step since the last move, so a skipped
    // event loses nothing. From an origin of (500, 980) to (520, 970) it is +20 across and -10,
    // which is downwards because y points up.
    const QPointF now = screenPoint(global);
    const auto frame = dragFrame(*pointerDrag_, now.x() - pointerDrag_->originX, now.y() - pointerDrag_->originY, minimumSize());
    setOverlayFrame(frame);
    updateHover(true);
    return true;
}

bool Desktop::pointerReleased(QPointF point) {
    if (pointerDrag_) {
        pointerDrag_.reset();
        updateHover(false);
        refresh(false);
        savePosition();
        return true;
    }
    reportPointerRelease(point);
    return false;
}

void Desktop::trackPointerEvent(const char* origin, int type, std::optional<QPointF> release, bool ownWindow) {
    if (!overlay_ || !overlay_->exists()) return;
    const auto pointer = overlay_->pointer();
    // A left release seen only by the poll brings no point, so the overlay's current pointer
    // stands in; if that is unknown too, the selection stays in its phase.
    if (type == 2) {
        if (release) reportPointerRelease(*release);
        else if (pointer) reportPointerRelease(*pointer);
    }
    const bool outside = !pointer || !QRectF(QPointF(0, 0), overlay_->viewSize()).contains(*pointer);
    if (!pointerDrag_ && selectionPhase_ != 1 && outside) letGoOfCursor();
    updateHover(true);
    if (benchmark_ && benchmark_->recordsPointer()) recordPointer(std::string(origin) + ":" + std::to_string(type), ownWindow);
    // A release may end what kept the overlay expanded: look again once the application had its turn.
    if ((type == 2 || type == 4 || type == 26) && !hoverUpdatePending_) {
        // The flag keeps one such task queued at a time, and that task covers the releases that
        // come before it runs. It is cleared before updateHover so that a later release can queue
        // another.
        hoverUpdatePending_ = true;
        std::weak_ptr<Desktop> weak = weak_from_this();
        main_->post([weak] {
            auto desktop = weak.lock();
            if (!desktop) return;
            desktop->hoverUpdatePending_ = false;
            desktop->updateHover(true);
        });
    }
}

void Desktop::recordPointer(std::string event, bool ownWindow) {
    if (!benchmark_ || !overlay_) return;
    const auto pointer = overlay_->pointer().value_or(QPointF(-1, -1));
    benchmark_->recordPointer({.event = std::move(event),
                               .x = pointer.x(),
                               .y = pointer.y(),
                               .buttons = OverlayWindow::pointerButtons(),
                               .ownWindow = ownWindow,
                               .hovered = expanded_,
                               .acceptsInput = expanded_ && !benchmark_->scripted(),
                               .selectionId = selectionId_,
                               .selectionPhase = selectionPhase_,
                               .appActive = qGuiApp && QGuiApplication::applicationState() == Qt::ApplicationActive});
}

void Desktop::pollPointer() {
    if (!overlay_ || !overlay_->exists()) return;
    const int buttons = OverlayWindow::pointerButtons();
    const auto pointer = overlay_->pointer();
    const bool inside = pointer && QRectF(QPointF(0, 0), overlay_->viewSize()).contains(*pointer);
    // Comparing the two masks gives the changes: going from 1 to 2 between polls yields pressed 2
    // and released 1, a right press and a left release at once.
    const int pressed = buttons & ~lastButtons_;
    const int released = lastButtons_ & ~buttons;
    lastButtons_ = buttons;
    // Presses and releases the overlay did not see itself: those over other windows.
    const bool elsewhere = !inside || !expanded_;
    static constexpr struct {
        int bit;
        Qt::MouseButton button;
    } kinds[] = {{1, Qt::LeftButton}, {2, Qt::RightButton}, {4, Qt::MiddleButton}};
    for (const auto& kind : kinds) {
        if ((pressed & kind.bit) && elsewhere) {
            dismissForOutsideClick();
            trackPointerEvent("global", eventNumber(QEvent::MouseButtonPress, kind.button, {}), std::nullopt, false);
        }
        if (released & kind.bit) {
            // A drag ends on the release wherever it happens.
            if (kind.bit == 1 && pointerDrag_ && pointer) pointerReleased(*pointer);
            else if (elsewhere) trackPointerEvent("global", eventNumber(QEvent::MouseButtonRelease, kind.button, {}), std::nullopt, false);
        }
    }
    if (benchmark_ && benchmark_->recordsPointer() && elsewhere && pointer && lastPolledPointer_ && *pointer != *lastPolledPointer_ &&
        !pressed && !released)
        recordPointer("global:" + std::to_string(eventNumber(QEvent::MouseMove, Qt::NoButton, heldButtons(buttons))), false);
    lastPolledPointer_ = pointer;
    updateHover(true);
}

void Desktop::letGoOfCursor() {
    cursor_.reset();
    if (overlay_ && overlay_->window()) overlay_->window()->unsetCursor();
}

void Desktop::updateCursor() {
    if (!overlay_ || !overlay_->window()) return;
    CursorInput input;
    input.acceptsInput = expanded_ && !(benchmark_ && benchmark_->scripted());
    if (pointerDrag_) input.dragEdges = pointerDrag_->edges;
    input.selectionPhase = selectionPhase_;
    input.point = overlay_->pointer().value_or(QPointF(-1, -1));
    input.size = overlay_->viewSize();
    input.textRegions = textRegions_;
    const auto shape = overlayCursor(input);
    if (shape == cursor_) return;
    cursor_ = shape;
    QWindow* window = overlay_->window();
    static constexpr const char* names[] = {"text", "close", "horizontal", "vertical", "downDiagonal", "upDiagonal", "drag"};
    if (benchmark_ && benchmark_->recordsPointer())
        recordPointer(std::string("cursor:") + (shape ? names[static_cast<int>(*shape)] : "released"), shape.has_value());
    if (!shape) {
        window->unsetCursor();
        return;
    }
    static constexpr Qt::CursorShape shapes[] = {Qt::IBeamCursor,   Qt::PointingHandCursor, Qt::SizeHorCursor, Qt::SizeVerCursor,
                                                 Qt::SizeFDiagCursor, Qt::SizeBDiagCursor, Qt::OpenHandCursor};
    const bool moving = pointerDrag_ && pointerDrag_->edges == 0;
    window->setCursor(moving ? Qt::ClosedHandCursor : shapes[static_cast<int>(*shape)]);
}

void Desktop::reportPointerRelease(QPointF point) {
    if (selectionPhase_ != 1 || !overlay_ || !overlay_->exists()) return;
    // Moving to phase 2 before the callback makes this report happen once for a session: a second
    // release, or one raised from within the callback, fails the test above.
    selectionPhase_ = 2;
    if (selectionCallback_) selectionCallback_(selectionId_, 1, point.x(), point.y());
    updateCursor();
}

void Desktop::endSelection() {
    if (selectionPhase_ == 0) return;
    // Set to 0 before anything else is called, so a nested call returns at once and the task
    // posted by restoreKeyWindow can find no selection open.
    selectionPhase_ = 0;
    model_->setSelectingText(false);
    restoreKeyWindow();
    if (selectionCallback_) selectionCallback_(selectionId_, 0, 0, 0);
}

void Desktop::restoreKeyWindow() {
    // The remembered window is taken out now and handed back in a later task. If a new selection
    // opens before that task runs, the keyboard is not released; the QPointer turns null if the
    // window is destroyed meanwhile.
    QPointer<QWindow> previous = previousKeyWindow_;
    previousKeyWindow_.clear();
    std::weak_ptr<Desktop> weak = weak_from_this();
    main_->post([weak, previous] {
        auto desktop = weak.lock();
        if (!desktop || desktop->selectionPhase_ != 0 || !desktop->overlay_) return;
        desktop->overlay_->releaseKeyboard(previous.data());
        desktop->updateCursor();
    });
}

void Desktop::releaseInteraction() {
    if (pointerDrag_) {
        pointerDrag_.reset();
        schedulePositionSave();
    }
    expanded_ = false;
    requiresAltRelease_ = true;
    model_->setBrowsing(false);
    letGoOfCursor();
}

void Desktop::dismissForOutsideClick() {
    // An open selection ends, and in pass-through the overlay is given up with it. Without a
    // selection only an expanded pass-through overlay is given up; otherwise the click changes
    // nothing and nothing is refreshed.
    if (selectionPhase_ != 0) {
        endSelection();
        if (passthrough()) releaseInteraction();
    } else if (passthrough() && expanded_) {
        releaseInteraction();
    } else {
        return;
    }
    updateHover(false);
    refresh(false);
}

void Desktop::selection(std::uint32_t kind, std::uint64_t session, std::uint64_t revision) {
    // Kind 1 opens a selection and 2 moves it to its released phase; 0 and 3 both close it, 3 also
    // giving up the overlay in pass-through. Closing skips the visibility and revision checks, so
    // a selection can still end after the revision has moved on.
    if (kind > 3) return;
    if (kind != 0 && kind != 3) {
        if (!model_->showsOverlay() || model_->previewActive() || revision != currentRevision()) return;
        // In pass-through mode only the Alt gesture opens the overlay to the mouse.
        if (passthrough() && !expanded_) {
            if (selectionCallback_) selectionCallback_(session, 0, 0, 0);
            return;
        }
    }
    const std::uint32_t phase = kind == 3 ? 0 : kind;
    // Session numbers must rise: with selectionId_ at 5, opening 6 is accepted and opening 5 again
    // is not. Other kinds must name the current, still open session and change its phase, so a
    // repeated close is ignored.
    const bool accepted = kind == 1 ? session > selectionId_
                                    : session == selectionId_ && selectionPhase_ != 0 && phase != selectionPhase_;
    if (!accepted) return;
    const bool wasOpen = selectionPhase_ != 0;
    selectionId_ = session;
    selectionPhase_ = phase;
    if (kind == 3 && passthrough()) releaseInteraction();
    if (kind == 1 && overlay_ && overlay_->exists()) {
        // The application needs the keyboard for the copy keys while the selection lasts.
        QWindow* focused = QGuiApplication::focusWindow();
        if (focused != overlay_->window()) previousKeyWindow_ = focused;
        std::weak_ptr<Desktop> weak = weak_from_this();
        main_->post([weak, session, revision] {
            auto desktop = weak.lock();
            // By the time the task runs, the selection may be closed or replaced, or the revision
            // may have changed; the keyboard is then left where it is.
            if (!desktop || desktop->selectionPhase_ == 0 || desktop->selectionId_ != session) return;
            if (revision != desktop->currentRevision() || !desktop->overlay_) return;
            desktop->overlay_->takeKeyboard();
            desktop->updateCursor();
        });
    }
    const bool open = selectionPhase_ != 0;
    if (wasOpen != open) {
        model_->setSelectingText(open);
        if (!open) restoreKeyWindow();
        updateHover(false);
        refresh(false);
    }
    updateCursor();
}

} // namespace TavikDesktop
