#pragma once

// The mouse over the overlay: which part of it takes the mouse (the hover rectangles the
// application reports, the whole window once hovered, nothing in pass-through mode until Alt is
// held over a caption), moving and resizing it, the cursor shapes, and the text-selection session
// shared with the application. Mouse events of the overlay window arrive through an event filter
// before the application sees them; X11 shows a client nothing of other clients' mouse events, so
// presses and releases elsewhere are noticed by polling the pointer.
// Main thread only. Create with std::make_shared; reaches its desktop only through `Host`, which
// must outlive it.

#include <QEvent>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWindow>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "clock/MainThread.h"
#include "overlay/OverlayDrag.hpp"
#include "overlay/OverlayWindow.hpp"

class QObject;
class QTimer;

namespace TavikDesktop {

class CaptionBenchmark;

class OverlayPointer : public std::enable_shared_from_this<OverlayPointer> {
public:
    // What the pointer handling needs of the desktop that owns it.
    class Host {
    public:
        virtual ~Host() = default;
        // The overlay the application attached, while its window exists; else null.
        virtual OverlayWindow* attachedOverlay() = 0;
        // The overlay is shown and no settings preview holds it: the mouse may interact with it.
        virtual bool interactive() const = 0;
        // The revision the application's reports must carry.
        virtual std::uint64_t revision() const = 0;
        // The pass-through preference.
        virtual bool passthrough() const = 0;
        // Hovered, the overlay shows the browsable history.
        virtual void setBrowsing(bool browsing) = 0;
        virtual void setSelectingText(bool selecting) = 0;
        // Something the application shows changed: bring the desktop up to date and publish.
        virtual void refreshDesktop() = 0;
        // A drag moves the overlay to `frame`; resizing never goes below the minimum size.
        virtual void moveOverlay(const ScreenRect& frame) = 0;
        virtual OverlaySize minimumSize() const = 0;
        virtual void savePosition() = 0;
        virtual void schedulePositionSave() = 0;
        // The application's selection callback: kind 0 ends the session, 1 reports the release.
        virtual void reportSelection(std::uint64_t session, std::uint32_t kind, double x, double y) = 0;
        // The caption benchmark when one runs, else null.
        virtual CaptionBenchmark* runningBenchmark() const = 0;
    };

    OverlayPointer(Host& host, std::shared_ptr<tavik::platform::MainExecutor> main);
    ~OverlayPointer();

    // Takes the mouse events of the overlay window before the application sees them; null stops.
    void watch(QWindow* window);
    // Polls the pointer every 50 ms while `wanted` (and a Qt application runs).
    void setPolling(bool wanted);

    // The application's hover and caption-text rectangles (view coordinates, four floats each)
    // for the visibility revision `revision`.
    void hitRegions(const float* hover, std::intptr_t hoverCount, const float* text, std::intptr_t textCount,
                    std::uint64_t revision);
    // The application's selection report: kind 0 ended by it, 1 begun, 2 a range, 3 ended from the keyboard.
    void selection(std::uint32_t kind, std::uint64_t session, std::uint64_t revision);

    // Re-decides hover from the polled pointer; asks the host to publish a change when `publish`.
    void updateHover(bool publish);
    // The overlay is hidden, previewed or shown anew: drag, selection and hover regions end.
    void reset();
    // Ends a drag without saving the position; the desktop publishes when one was under way.
    void abandonDrag();
    // Lets the mouse through as the hover decided (the overlay was just shown or hidden).
    void applyInputRegion() { applyInputRegion(!expanded_ || scripted()); }
    // The overlay window gained or lost the keyboard; losing it while a selection is pressed
    // counts as the release, which may never reach the window.
    void activationChanged();

    // Mouse events of the overlay window, in view coordinates; true when the desktop took the
    // event and the application must not see it.
    bool localPointerEvent(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPointF point,
                           QPointF global);
    bool pointerPressed(QPointF point, QPointF global);
    bool pointerMoved(QPointF global);
    bool pointerReleased(QPointF point);
    // The polled pointer: buttons pressed or released anywhere.
    void pollPointer();
    // Shows the cursor shape for the pointer over the overlay, or the window system's own.
    void updateCursor();
    void endSelection();
    // Pass-through mode: ends a drag, collapses the hover until Alt is released and let go of the cursor.
    void releaseInteraction();
    // A press outside the overlay ends a selection and, in pass-through mode, the interaction.
    void dismissForOutsideClick();
    // Tests replace the window system's Alt key.
    void setAltProbe(std::function<bool()> probe) { altProbe_ = std::move(probe); }

    bool hovered() const { return expanded_; }
    bool dragging() const { return drag_.has_value(); }
    bool selecting() const { return selectionPhase_ != 0; }
    std::optional<OverlayCursor> cursor() const { return cursor_; }
    std::uint64_t selectionId() const { return selectionId_; }
    std::uint32_t selectionPhase() const { return selectionPhase_; }
    const std::vector<QRectF>& hoverRegions() const { return hoverRegions_; }
    const std::vector<QRectF>& textRegions() const { return textRegions_; }

    // Four floats per rectangle; keeps the finite ones with an area, in order.
    static std::vector<QRectF> readRectangles(const float* values, std::intptr_t count);

private:
    bool scripted() const;
    bool recordsPointer() const;
    void applyInputRegion(bool ignore);
    void reportPointerRelease(QPointF point);
    void trackPointerEvent(const char* origin, int type, std::optional<QPointF> release, bool ownWindow);
    void recordPointer(std::string event, bool ownWindow);
    void letGoOfCursor();
    void restoreKeyWindow();

    Host& host_;
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    std::unique_ptr<QObject> eventFilter_;
    std::unique_ptr<QTimer> poll_;
    std::vector<QRectF> hoverRegions_;
    std::vector<QRectF> textRegions_;
    bool expanded_ = false;
    std::optional<OverlayDrag> drag_;
    std::uint64_t selectionId_ = 0;
    std::uint32_t selectionPhase_ = 0; // 0 none, 1 pressed, 2 released or a range reported
    int lastButtons_ = 0;
    std::optional<QPointF> lastPolledPointer_;
    bool hoverUpdatePending_ = false;
    bool mousePassthrough_ = false;   // the pass-through preference at the last hover update
    bool requiresAltRelease_ = false; // after an interaction in pass-through mode
    std::function<bool()> altProbe_;
    QPointer<QWindow> previousKeyWindow_; // the focus window before a selection took the keyboard
    std::optional<OverlayCursor> cursor_;
};

} // namespace TavikDesktop
