/*
 * Decides when the caption overlay takes the mouse, and runs the drags, cursor shapes and
 * text-selection sessions on it. Input comes by two paths, the window's own events through an
 * event filter and a timer's poll for what happens elsewhere; both lead to updateHover, which
 * settles expanded_ and the window's input region. expanded_, drag_ and selectionPhase_ (0 none, 1
 * open, 2 button released) are shared by nearly all steps. Window, settings and application are
 * reached through host_. The object must be owned by a shared_ptr before watching or polling
 * starts, because the filter, the timer and posted tasks hold it weakly.
 */
#include "desktop/OverlayPointer.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "desktop/CaptionBenchmark.hpp"
#include "tavik_desktop.h"

namespace TavikDesktop {

namespace {

constexpr std::intptr_t maxRectangles = TAVIK_DESKTOP_MAX_RECTS;
// Twenty polls a second; each one decides the hover state anew, even when no button changed.
constexpr int pollMilliseconds = 50;
constexpr double closeSize = 22;

// The global pointer in y-up screen coordinates.
QPointF screenPoint(QPointF global) {
    auto* screen = QGuiApplication::primaryScreen();
    const double height = screen ? screen->geometry().height() : 0;
    return {global.x(), height - global.y()};
}

// Mouse event numbers of the diagnostics (see CaptionBenchmark::PointerRecord).
int eventNumber(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) {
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

// Returning true keeps a mouse event from the application. Once the OverlayPointer is gone the
// weak pointer yields nothing and events pass through.
class OverlayEventFilter final : public QObject {
public:
    explicit OverlayEventFilter(std::weak_ptr<OverlayPointer> pointer) : pointer_(std::move(pointer)) {}

    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove) return false;
        auto pointer = pointer_.lock();
        if (!pointer) return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        return pointer->localPointerEvent(type, mouse->button(), mouse->buttons(), mouse->position(), mouse->globalPosition());
    }

private:
    std::weak_ptr<OverlayPointer> pointer_;
};

} // namespace

OverlayPointer::OverlayPointer(Host& host, std::shared_ptr<tavik::platform::MainExecutor> main)
    : host_(host), main_(std::move(main)) {}

OverlayPointer::~OverlayPointer() = default;

bool OverlayPointer::scripted() const {
    const auto* benchmark = host_.runningBenchmark();
    return benchmark && benchmark->scripted();
}

bool OverlayPointer::recordsPointer() const {
    const auto* benchmark = host_.runningBenchmark();
    return benchmark && benchmark->recordsPointer();
}

void OverlayPointer::watch(QWindow* window) {
    // Dropping the old filter is enough to stop watching its window, since Qt forgets a filter
    // object that is destroyed. A null window therefore simply ends the watching.
    eventFilter_.reset();
    if (!window) return;
    eventFilter_ = std::make_unique<OverlayEventFilter>(weak_from_this());
    window->installEventFilter(eventFilter_.get());
}

void OverlayPointer::setPolling(bool wanted) {
    if (!wanted || !qGuiApp) {
        poll_.reset();
        return;
    }
    // A timer already running is kept, so repeated calls do not restart its interval.
    if (poll_) return;
    poll_ = std::make_unique<QTimer>();
    poll_->setInterval(pollMilliseconds);
    std::weak_ptr<OverlayPointer> weak = weak_from_this();
    QObject::connect(poll_.get(), &QTimer::timeout, [weak] {
        if (auto pointer = weak.lock()) pointer->pollPointer();
    });
    poll_->start();
}

// Each rectangle is four floats, x, y, width and height: number 2 sits at values[8] to values[11].
// The caller must have checked the count and the pointer. Rectangles with a non-finite value or
// without area are dropped, which also keeps NaN, unequal even to itself, out of the comparison in
// hitRegions.
std::vector<QRectF> OverlayPointer::readRectangles(const float* values, std::intptr_t count) {
    std::vector<QRectF> rectangles;
    for (std::intptr_t i = 0; i < count; ++i) {
        const float* r = values + 4 * i;
        if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2]) || !std::isfinite(r[3])) continue;
        if (!(r[2] > 0) || !(r[3] > 0)) continue;
        rectangles.emplace_back(double(r[0]), double(r[1]), double(r[2]), double(r[3]));
    }
    return rectangles;
}

void OverlayPointer::hitRegions(const float* hover, std::intptr_t hoverCount, const float* text, std::intptr_t textCount,
                                std::uint64_t revision) {
    // Rectangles that belong to another revision than the one shown are ignored, as are those sent
    // while the overlay is not interactive; the previous lists then stay in force.
    if (!host_.interactive()) return;
    if (revision != host_.revision()) return;
    // A negative count is as unusable as one over the limit.
    if (hoverCount < 0 || textCount < 0 || hoverCount > maxRectangles || textCount > maxRectangles) return;
    // A null array is accepted as long as its count is 0, which clears that list.
    if ((hoverCount > 0 && !hover) || (textCount > 0 && !text)) return;
    auto hoverList = readRectangles(hover, hoverCount);
    auto textList = readRectangles(text, textCount);
    // An unchanged report stops here, so an application that sends the same rectangles repeatedly
    // causes no hover update.
    if (hoverList == hoverRegions_ && textList == textRegions_) return;
    hoverRegions_ = std::move(hoverList);
    textRegions_ = std::move(textList);
    updateHover(true);
}

// Settles whether the overlay is open to the mouse. The cases below are tried in order, so the
// order is the rule: in a 400 by 100 view with a hover rectangle from (20, 10) to (320, 50), a
// pointer at (50, 30) expands it, (350, 90) keeps it expanded, and (410, 30) collapses it. Callers
// that refresh the desktop themselves pass publish as false.
void OverlayPointer::updateHover(bool publish) {
    OverlayWindow* overlay = host_.attachedOverlay();
    if (!host_.interactive() || !overlay) return;
    const bool was = expanded_;
    // A scripted benchmark ignores the real pointer.
    const auto pointer = scripted() ? std::optional(QPointF(-1, -1)) : overlay->pointer();
    const bool alt = altProbe_ ? altProbe_() : OverlayWindow::altHeld();
    const bool passthroughOn = host_.passthrough();
    // Comparing with the value of the last call makes this run once per switch. Without it, a drag
    // or selection begun earlier would count as interacting below and hold the overlay open.
    if (passthroughOn && !mousePassthrough_) {
        // Just switched on: whatever the mouse was doing with the overlay ends.
        if (drag_) {
            drag_.reset();
            host_.schedulePositionSave();
        }
        endSelection();
        letGoOfCursor();
        expanded_ = false;
    }
    mousePassthrough_ = passthroughOn;
    // After an outside click has closed a pass-through overlay, Alt still held must not open it
    // again. The flag set by releaseInteraction is cleared here once Alt is up, so it takes a
    // fresh press.
    if (!passthroughOn || !alt) requiresAltRelease_ = false;
    const QRectF bounds(QPointF(0, 0), overlay->viewSize());
    const auto* benchmark = host_.runningBenchmark();
    const bool interacting = drag_ || selectionPhase_ != 0 || (benchmark && benchmark->forcedHover);
    bool ignore = false;
    if (interacting) {
        expanded_ = true;
    } else if (!pointer || !bounds.contains(*pointer) || hoverRegions_.empty()) {
        expanded_ = false;
        ignore = true;
    } else if (expanded_) {
    } else if (overlay->buttonsDown()) {
        // A button already held when the pointer arrives belongs to a press made elsewhere, so
        // dragging something across the captions does not expand the overlay. The case above
        // leaves an expanded overlay open inside its view, even off the hover rectangles or after
        // Alt is let go.
        ignore = true;
    } else if (passthroughOn && (!alt || requiresAltRelease_)) {
        // Pass-through: only Alt held over a caption opens the overlay to the mouse.
        expanded_ = false;
        ignore = true;
    } else if (std::none_of(hoverRegions_.begin(), hoverRegions_.end(), [&](const QRectF& r) { return r.contains(*pointer); })) {
        ignore = true;
    } else {
        expanded_ = true;
    }
    // Expansion overrides what the cases chose: the whole window then takes the mouse, except in a
    // scripted benchmark, where forcedHover may expand it but real input stays out.
    if (expanded_) ignore = scripted();
    applyInputRegion(ignore);
    updateCursor();
    // The host hears only of changes, so the steady polling does not keep setting the browsing
    // state or refreshing the desktop.
    if (expanded_ != was) {
        host_.setBrowsing(expanded_);
        if (publish) host_.refreshDesktop();
    }
}

void OverlayPointer::applyInputRegion(bool ignore) {
    // Ignoring the mouse leaves the hover rectangles taking it, so that the polled pointer over them
    // can expand the overlay; expanded, the whole window takes it.
    if (OverlayWindow* overlay = host_.attachedOverlay()) overlay->setInputRegion(hoverRegions_, !ignore);
}

// Drops all interaction state at once. An open selection is still reported as ended, but a drag's
// position is not saved, and neither the input region nor the desktop is refreshed here.
void OverlayPointer::reset() {
    drag_.reset();
    endSelection();
    hoverRegions_.clear();
    textRegions_.clear();
    expanded_ = false;
    host_.setBrowsing(false);
}

// Ends a drag without saving the position, unlike pointerReleased.
void OverlayPointer::abandonDrag() {
    if (!drag_) return;
    drag_.reset();
    updateHover(false);
    host_.refreshDesktop();
}

void OverlayPointer::activationChanged() {
    OverlayWindow* overlay = host_.attachedOverlay();
    if (!overlay) return;
    // A window that loses activation may not get the button's release, so the loss counts as one.
    // Outside phase 1 reportPointerRelease ignores it.
    if (!overlay->window()->isActive())
        if (const auto pointer = overlay->pointer()) reportPointerRelease(*pointer);
    updateCursor();
}

bool OverlayPointer::localPointerEvent(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPointF point,
                                       QPointF global) {
    // A drag under way takes the left button's moves and its release.
    if (drag_) {
        if (type == QEvent::MouseMove && (buttons & Qt::LeftButton)) return pointerMoved(global);
        if (type == QEvent::MouseButtonRelease && button == Qt::LeftButton) return pointerReleased(point);
    }
    const bool leftUp = type == QEvent::MouseButtonRelease && button == Qt::LeftButton;
    // Tracking runs updateHover first, so a left press is then judged by the current expanded_.
    // That lets the press which finds the overlay still collapsed, but over a caption with no
    // button counted as down, start a drag.
    trackPointerEvent("local", eventNumber(type, button, buttons), leftUp ? std::optional(point) : std::nullopt, true);
    return type == QEvent::MouseButtonPress && button == Qt::LeftButton && pointerPressed(point, global);
}

bool OverlayPointer::pointerPressed(QPointF point, QPointF global) {
    OverlayWindow* overlay = host_.attachedOverlay();
    if (!expanded_ || !host_.interactive() || !overlay) return false;
    const QSizeF size = overlay->viewSize();
    const QRectF bounds(QPointF(0, 0), size);
    // A non-zero result resizes and takes precedence over the close control and the text; 0 leaves
    // a move, allowed only inside the view and clear of both.
    const auto edges = overlayEdges(point.x(), point.y(), size.width(), size.height());
    if (edges == 0) {
        if (!bounds.contains(point)) return false;
        // The application handles its close control and starts text selections itself.
        if (QRectF(size.width() - 28, 4, closeSize, closeSize).contains(point)) return false;
        for (const auto& text : textRegions_)
            if (text.contains(point)) return false;
    }
    if (selectionPhase_ != 0) {
        endSelection();
        updateHover(false);
        host_.refreshDesktop();
    }
    const auto screen = overlay->screenWorkArea();
    const QPointF origin = screenPoint(global);
    // Start values for the whole drag: pointerMoved measures from them, so they must not be
    // updated on the way.
    drag_ = OverlayDrag{edges, origin.x(), origin.y(), overlay->frame(), screen ? screen->second : overlay->frame()};
    updateCursor();
    host_.refreshDesktop();
    return true;
}

bool OverlayPointer::pointerMoved(QPointF global) {
    if (!drag_ || !host_.attachedOverlay()) return false;
    // Pass-through switched on meanwhile, with the overlay collapsed: the drag is over.
    if (host_.passthrough() && !expanded_) {
        updateHover(true);
        return false;
    }
    const QPointF now = screenPoint(global);
    // The distance is taken from the press and applied to the frame of that moment, so missed
    // moves do no harm. A move from y 980 to 970 gives -10, downwards in y-up coordinates.
    host_.moveOverlay(dragFrame(*drag_, now.x() - drag_->originX, now.y() - drag_->originY, host_.minimumSize()));
    updateHover(true);
    return true;
}

bool OverlayPointer::pointerReleased(QPointF point) {
    if (drag_) {
        // Cleared before updateHover, which would otherwise count the drag as interacting and keep
        // the overlay expanded wherever the pointer is.
        drag_.reset();
        updateHover(false);
        host_.refreshDesktop();
        host_.savePosition();
        return true;
    }
    reportPointerRelease(point);
    return false;
}

void OverlayPointer::trackPointerEvent(const char* origin, int type, std::optional<QPointF> release, bool ownWindow) {
    OverlayWindow* overlay = host_.attachedOverlay();
    if (!overlay) return;
    const auto pointer = overlay->pointer();
    if (type == 2) {
        if (release) reportPointerRelease(*release);
        else if (pointer) reportPointerRelease(*pointer);
    }
    const bool outside = !pointer || !QRectF(QPointF(0, 0), overlay->viewSize()).contains(*pointer);
    // The cursor is given up outside the view, but not during a drag or in phase 1 of a selection,
    // when the pointer may leave the view with the button held.
    if (!drag_ && selectionPhase_ != 1 && outside) letGoOfCursor();
    updateHover(true);
    if (recordsPointer()) recordPointer(std::string(origin) + ":" + std::to_string(type), ownWindow);
    // A release may end what kept the overlay expanded: look again once the application had its turn.
    if ((type == 2 || type == 4 || type == 26) && !hoverUpdatePending_) {
        hoverUpdatePending_ = true;
        std::weak_ptr<OverlayPointer> weak = weak_from_this();
        main_->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->hoverUpdatePending_ = false;
            self->updateHover(true);
        });
    }
}

void OverlayPointer::recordPointer(std::string event, bool ownWindow) {
    CaptionBenchmark* benchmark = host_.runningBenchmark();
    OverlayWindow* overlay = host_.attachedOverlay();
    if (!benchmark || !overlay) return;
    const auto pointer = overlay->pointer().value_or(QPointF(-1, -1));
    benchmark->recordPointer({.event = std::move(event),
                              .x = pointer.x(),
                              .y = pointer.y(),
                              .buttons = OverlayWindow::pointerButtons(),
                              .ownWindow = ownWindow,
                              .hovered = expanded_,
                              .acceptsInput = expanded_ && !benchmark->scripted(),
                              .selectionId = selectionId_,
                              .selectionPhase = selectionPhase_,
                              .appActive = qGuiApp && QGuiApplication::applicationState() == Qt::ApplicationActive});
}

void OverlayPointer::pollPointer() {
    OverlayWindow* overlay = host_.attachedOverlay();
    if (!overlay) return;
    const int buttons = OverlayWindow::pointerButtons();
    const auto pointer = overlay->pointer();
    const bool inside = pointer && QRectF(QPointF(0, 0), overlay->viewSize()).contains(*pointer);
    // A bit set now but not before is a press, the reverse a release: from 1 to 3 gives pressed 2
    // and released 0, the right button joining the left.
    const int pressed = buttons & ~lastButtons_;
    const int released = lastButtons_ & ~buttons;
    lastButtons_ = buttons;
    // Presses and releases the overlay did not see itself: those over other windows.
    const bool elsewhere = !inside || !expanded_;
    static constexpr struct {
        int bit;
        Qt::MouseButton button;
    } kinds[] = {{1, Qt::LeftButton}, {2, Qt::RightButton}, {4, Qt::MiddleButton}};
    // elsewhere is fixed before the loop, so a dismissal for one button does not change how the
    // next is judged. The dismissal precedes the tracking, which then finds the selection already
    // closed.
    for (const auto& kind : kinds) {
        if ((pressed & kind.bit) && elsewhere) {
            dismissForOutsideClick();
            trackPointerEvent("global", eventNumber(QEvent::MouseButtonPress, kind.button, {}), std::nullopt, false);
        }
        if (released & kind.bit) {
            // A drag ends on the release wherever it happens.
            if (kind.bit == 1 && drag_ && pointer) pointerReleased(*pointer);
            else if (elsewhere) trackPointerEvent("global", eventNumber(QEvent::MouseButtonRelease, kind.button, {}), std::nullopt, false);
        }
    }
    // Moves are recorded only between two known, different positions with no button change, so a
    // press or release is not logged as a move as well.
    if (recordsPointer() && elsewhere && pointer && lastPolledPointer_ && *pointer != *lastPolledPointer_ && !pressed && !released)
        recordPointer("global:" + std::to_string(eventNumber(QEvent::MouseMove, Qt::NoButton, heldButtons(buttons))), false);
    lastPolledPointer_ = pointer;
    updateHover(true);
}

void OverlayPointer::letGoOfCursor() {
    // Forgetting the shape matters as much as unsetting it: updateCursor skips a shape equal to
    // cursor_ and would otherwise not set it again.
    cursor_.reset();
    if (OverlayWindow* overlay = host_.attachedOverlay()) overlay->window()->unsetCursor();
}

void OverlayPointer::updateCursor() {
    OverlayWindow* overlay = host_.attachedOverlay();
    if (!overlay) return;
    CursorInput input;
    input.acceptsInput = expanded_ && !scripted();
    if (drag_) input.dragEdges = drag_->edges;
    input.selectionPhase = selectionPhase_;
    input.point = overlay->pointer().value_or(QPointF(-1, -1));
    input.size = overlay->viewSize();
    input.textRegions = textRegions_;
    const auto shape = overlayCursor(input);
    if (shape == cursor_) return;
    cursor_ = shape;
    QWindow* window = overlay->window();
    // Indexed by the numeric value of the shape, as is the list of Qt shapes below, so both must
    // follow the order of that enumeration.
    static constexpr const char* names[] = {"text", "close", "horizontal", "vertical", "downDiagonal", "upDiagonal", "drag"};
    if (recordsPointer()) recordPointer(std::string("cursor:") + (shape ? names[static_cast<int>(*shape)] : "released"), shape.has_value());
    if (!shape) {
        window->unsetCursor();
        return;
    }
    static constexpr Qt::CursorShape shapes[] = {Qt::IBeamCursor,   Qt::PointingHandCursor, Qt::SizeHorCursor, Qt::SizeVerCursor,
                                                 Qt::SizeFDiagCursor, Qt::SizeBDiagCursor, Qt::OpenHandCursor};
    const bool moving = drag_ && drag_->edges == 0;
    window->setCursor(moving ? Qt::ClosedHandCursor : shapes[static_cast<int>(*shape)]);
}

void OverlayPointer::reportPointerRelease(QPointF point) {
    if (selectionPhase_ != 1 || !host_.attachedOverlay()) return;
    selectionPhase_ = 2;
    host_.reportSelection(selectionId_, 1, point.x(), point.y());
    updateCursor();
}

void OverlayPointer::endSelection() {
    if (selectionPhase_ == 0) return;
    // Zeroed before the host is called, so a nested call ends at once and the later task of
    // restoreKeyWindow is not held back by this session.
    selectionPhase_ = 0;
    host_.setSelectingText(false);
    restoreKeyWindow();
    host_.reportSelection(selectionId_, 0, 0, 0);
}

void OverlayPointer::restoreKeyWindow() {
    // Handing the keyboard back waits for a posted task and is skipped if another selection has
    // opened by then. A window destroyed meanwhile leaves the QPointer null.
    QPointer<QWindow> previous = previousKeyWindow_;
    previousKeyWindow_.clear();
    std::weak_ptr<OverlayPointer> weak = weak_from_this();
    main_->post([weak, previous] {
        auto self = weak.lock();
        if (!self || self->selectionPhase_ != 0) return;
        OverlayWindow* overlay = self->host_.attachedOverlay();
        if (!overlay) return;
        overlay->releaseKeyboard(previous.data());
        self->updateCursor();
    });
}

void OverlayPointer::releaseInteraction() {
    if (drag_) {
        drag_.reset();
        host_.schedulePositionSave();
    }
    expanded_ = false;
    requiresAltRelease_ = true;
    host_.setBrowsing(false);
    letGoOfCursor();
}

void OverlayPointer::dismissForOutsideClick() {
    if (selectionPhase_ != 0) {
        endSelection();
        if (host_.passthrough()) releaseInteraction();
    } else if (host_.passthrough() && expanded_) {
        releaseInteraction();
    } else {
        return;
    }
    updateHover(false);
    host_.refreshDesktop();
}

void OverlayPointer::selection(std::uint32_t kind, std::uint64_t session, std::uint64_t revision) {
    // Kinds 0 and 3 close a session and bypass the checks on revision and visibility, so closing
    // works after the captions have changed. Kinds 1 and 2 need the current revision and, in
    // pass-through, an expanded overlay.
    if (kind > 3) return;
    if (kind != 0 && kind != 3) {
        if (!host_.interactive() || revision != host_.revision()) return;
        // In pass-through mode only the Alt gesture opens the overlay to the mouse.
        if (host_.passthrough() && !expanded_) {
            host_.reportSelection(session, 0, 0, 0);
            return;
        }
    }
    const std::uint32_t phase = kind == 3 ? 0 : kind;
    // With selectionId_ at 7, opening needs 8 or more. Kinds 0, 2 and 3 need exactly 7, still
    // open, and a different phase, so a second 2 or a late close is dropped.
    const bool accepted = kind == 1 ? session > selectionId_
                                    : session == selectionId_ && selectionPhase_ != 0 && phase != selectionPhase_;
    if (!accepted) return;
    const bool wasOpen = selectionPhase_ != 0;
    selectionId_ = session;
    selectionPhase_ = phase;
    if (kind == 3 && host_.passthrough()) releaseInteraction();
    if (kind == 1 && host_.attachedOverlay()) {
        // The application needs the keyboard for the copy keys while the selection lasts.
        QWindow* focused = QGuiApplication::focusWindow();
        // When the overlay itself has the focus, the window remembered before is kept; otherwise
        // restoreKeyWindow would hand the keyboard back to the overlay.
        if (focused != host_.attachedOverlay()->window()) previousKeyWindow_ = focused;
        std::weak_ptr<OverlayPointer> weak = weak_from_this();
        main_->post([weak, session, revision] {
            auto self = weak.lock();
            if (!self || self->selectionPhase_ == 0 || self->selectionId_ != session) return;
            OverlayWindow* overlay = self->host_.attachedOverlay();
            if (revision != self->host_.revision() || !overlay) return;
            overlay->takeKeyboard();
            self->updateCursor();
        });
    }
    const bool open = selectionPhase_ != 0;
    // Moving from phase 1 to 2, or replacing an open session with a newer one, leaves the
    // selection open, so only the cursor is brought up to date.
    if (wasOpen != open) {
        host_.setSelectingText(open);
        if (!open) restoreKeyWindow();
        updateHover(false);
        host_.refreshDesktop();
    }
    updateCursor();
}

} // namespace TavikDesktop
