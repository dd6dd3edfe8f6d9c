// Pointer interaction with the overlay: moving and resizing it, and the text-selection session
// shared with the application. Presses in the overlay window reach the desktop through an event
// filter on the window before the application sees them; presses elsewhere are noticed by polling.

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include "Desktop.hpp"

namespace TavikDesktop {

namespace {

// Side length of the square in which pointerPressed leaves a press to the application's close
// control.
constexpr double closeSize = 22;

// The global pointer in y-up screen coordinates.
QPointF screenPoint(QPointF global) {
    // Qt measures y downward, so on a primary screen 1080 high a global y of 100 becomes 980.
    // Without a screen the height is 0 and y is only negated; a drag still works, because
    // dragFrame gets the difference of two such points and the height cancels out.
    auto* screen = QGuiApplication::primaryScreen();
    const double height = screen ? screen->geometry().height() : 0;
    return {global.x(), height - global.y()};
}

// Returning true from eventFilter keeps the event from the window, so the application sees only
// what the desktop declines. The pointer is weak because Desktop owns this filter; a shared one
// would form a cycle that keeps both alive.
class OverlayEventFilter final : public QObject {
public:
    explicit OverlayEventFilter(std::weak_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

    bool eventFilter(QObject*, QEvent* event) override {
        auto desktop = desktop_.lock();
        if (!desktop) return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            return mouse->button() == Qt::LeftButton && desktop->pointerPressed(mouse->position(), mouse->globalPosition());
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // A move event carries no single button, so the set of held buttons is tested here.
            return (mouse->buttons() & Qt::LeftButton) && desktop->pointerMoved(mouse->globalPosition());
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            return mouse->button() == Qt::LeftButton && desktop->pointerReleased(mouse->position());
        }
        default:
            return false;
        }
    }

private:
    std::weak_ptr<Desktop> desktop_;
};

} // namespace

// Desktop must already be held by a shared_ptr; otherwise the weak pointer is empty and the filter
// lets every event through.
void Desktop::installEventFilter(QWindow* window) {
    eventFilter_ = std::make_unique<OverlayEventFilter>(weak_from_this());
    window->installEventFilter(eventFilter_.get());
}

// Starts a drag and returns true to consume the press, or returns false to leave it to the
// application. Edges are tested first: at width 400 the close square spans y 4 to 26, yet a press
// at y 5 falls in the top band and resizes.
bool Desktop::pointerPressed(QPointF point, QPointF global) {
    if (!expanded_ || model_->previewActive() || !model_->showsOverlay() || !overlay_ || !overlay_->exists()) return false;
    const QSizeF size = overlay_->viewSize();
    const QRectF bounds(QPointF(0, 0), size);
    const auto edges = overlayEdges(point.x(), point.y(), size.width(), size.height());
    if (edges == 0) {
        // overlayEdges gives 0 for the interior as well as for points outside the window, so the
        // two are told apart here.
        if (!bounds.contains(point)) return false;
        // The application handles its close control and starts text selections itself.
        if (QRectF(size.width() - 28, 4, closeSize, closeSize).contains(point)) return false;
        for (const auto& text : textRegions_)
            if (text.contains(point)) return false;
    }
    if (selectionPhase_ != 0) {
        endSelection();
        updateHover(false);
        refresh(false);
    }
    const auto screen = overlay_->screenWorkArea();
    const QPointF origin = screenPoint(global);
    // Keeps the press point and the frame at that moment, from which pointerMoved computes each
    // new frame. Without a work area the frame itself serves as the limit.
    pointerDrag_ = OverlayDrag{edges, origin.x(), origin.y(), overlay_->frame(), screen ? screen->second : overlay_->frame()};
    refresh(false);
    return true;
}

bool Desktop::pointerMoved(QPointF global) {
    if (!pointerDrag_ || !overlay_ || !overlay_->exists()) return false;
    const QPointF now = screenPoint(global);
    QSize minimum = overlay_->window()->minimumSize();
    // The distance is taken from the press, not from the previous move, so rounding and clamping
    // do not add up during a drag.
    const auto frame = dragFrame(*pointerDrag_, now.x() - pointerDrag_->originX, now.y() - pointerDrag_->originY,
                                 {double(minimum.width()), double(minimum.height())});
    setOverlayFrame(frame);
    updateHover(true);
    return true;
}

// Ending a drag consumes the release and saves the position once. Any other release may finish a
// text selection, and returns false so that the application receives it too.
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

// Acts on changes between two polls by comparing the buttons with buttonsWereDown_. A release the
// filter has already handled does no harm here: the drag is gone by then, and reportPointerRelease
// has moved the selection past phase 1.
void Desktop::pollPointer() {
    if (!overlay_ || !overlay_->exists()) return;
    const bool down = overlay_->buttonsDown();
    const auto pointer = overlay_->pointer();
    const bool inside = pointer && QRectF(QPointF(0, 0), overlay_->viewSize()).contains(*pointer);
    if (down && !buttonsWereDown_ && !inside) dismissForOutsideClick();
    if (!down && buttonsWereDown_ && pointer) {
        if (pointerDrag_) pointerReleased(*pointer);
        else reportPointerRelease(*pointer);
    }
    buttonsWereDown_ = down;
    updateHover(true);
}

void Desktop::updateCursor() {
    if (!overlay_ || !overlay_->window()) return;
    CursorInput input;
    input.acceptsInput = expanded_ && !(benchmark_ && benchmark_->scripted());
    if (pointerDrag_) input.dragEdges = pointerDrag_->edges;
    input.selectionPhase = selectionPhase_;
    // The point (-1, -1) lies outside the window and stands for an unknown pointer position.
    input.point = overlay_->pointer().value_or(QPointF(-1, -1));
    input.size = overlay_->viewSize();
    input.textRegions = textRegions_;
    const auto shape = overlayCursor(input);
    if (shape == cursor_) return;
    cursor_ = shape;
    QWindow* window = overlay_->window();
    if (!shape) {
        window->unsetCursor();
        return;
    }
    // The order must match the values of the shape overlayCursor returns, since that value is the
    // index into this table.
    static constexpr Qt::CursorShape shapes[] = {Qt::IBeamCursor,   Qt::PointingHandCursor, Qt::SizeHorCursor, Qt::SizeVerCursor,
                                                 Qt::SizeFDiagCursor, Qt::SizeBDiagCursor, Qt::OpenHandCursor};
    const bool moving = pointerDrag_ && pointerDrag_->edges == 0;
    window->setCursor(moving ? Qt::ClosedHandCursor : shapes[static_cast<int>(*shape)]);
}

void Desktop::reportPointerRelease(QPointF point) {
    if (selectionPhase_ != 1 || !overlay_ || !overlay_->exists()) return;
    // Changed before the callback, so a second report of the same release, or a call from inside
    // the callback, finds phase 2 and returns.
    selectionPhase_ = 2;
    if (selectionCallback_) selectionCallback_(selectionId_, 1, point.x(), point.y());
}

// Keeps selectionId_, so the ended session cannot be reopened: selection() takes a new start only
// with a higher number.
void Desktop::endSelection() {
    if (selectionPhase_ == 0) return;
    selectionPhase_ = 0;
    if (selectionCallback_) selectionCallback_(selectionId_, 0, 0, 0);
}

void Desktop::dismissForOutsideClick() {
    if (selectionPhase_ == 0) return;
    endSelection();
    updateHover(false);
    refresh(false);
}

void Desktop::selection(std::uint32_t kind, std::uint64_t session, std::uint64_t revision) {
    if (kind > 3) return;
    // Kinds 0 and 3 both end a session and skip these checks, so a selection can be closed even
    // when the overlay is hidden or the revision is out of date.
    if (kind != 0 && kind != 3 && (!model_->showsOverlay() || model_->previewActive() || revision != currentRevision())) return;
    const std::uint32_t phase = kind == 3 ? 0 : kind;
    // With session 5 in phase 1, a start for 5 is refused and one for 6 replaces it; kind 2 for 5
    // moves to phase 2, and a repeat of it changes nothing.
    const bool accepted = kind == 1 ? session > selectionId_
                                    : session == selectionId_ && selectionPhase_ != 0 && phase != selectionPhase_;
    if (!accepted) return;
    const bool wasOpen = selectionPhase_ != 0;
    selectionId_ = session;
    selectionPhase_ = phase;
    if (kind == 1 && overlay_ && overlay_->window()) overlay_->window()->requestActivate();
    // Hover and overlay depend on whether a selection is open, so a step from phase 1 to 2 needs
    // no refresh.
    if (wasOpen != (selectionPhase_ != 0)) {
        updateHover(false);
        refresh(false);
    }
}

} // namespace TavikDesktop
