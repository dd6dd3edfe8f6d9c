#pragma once

// The one desktop object behind the library's C interface: boots once, publishes every change of
// the desktop model to the application's message callback, reveals the overlay only after the
// application drew the awaited revision, lets the mouse pass through except over the reported
// hover rectangles, and shuts down once, ending with a message that tells the application to quit.
// Main thread only. Create with std::make_shared.

#include <QEvent>
#include <QPointer>
#include <QRectF>
#include <QWindow>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/CaptionBenchmark.hpp"
#include "captions/CaptionExpiryTimer.hpp"
#include "captions/CaptionPublication.hpp"
#include "captions/CaptionTransport.hpp"
#include "companions/DesktopCompanions.hpp"
#include "desktop/DesktopModelPort.hpp"
#include "overlay/OverlayDrag.hpp"
#include "overlay/OverlayWindow.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"
#include "settings/SettingsStore.h"
#include "tavik_desktop.h"

class QObject;
class QTimer;

namespace TavikDesktop {

class Desktop : public std::enable_shared_from_this<Desktop> {
public:
    // `store` keeps the overlay position; `uptime` times its delayed save.
    Desktop(std::shared_ptr<DesktopModelPort> model, std::shared_ptr<tavik::platform::MainExecutor> main,
            std::shared_ptr<tavik::platform::SettingsStore> store, tavik::platform::ClockRef uptime);
    ~Desktop();

    // Before anything else, when the process runs a caption benchmark.
    void setBenchmark(std::shared_ptr<CaptionBenchmark> benchmark) { benchmark_ = std::move(benchmark); }
    const std::shared_ptr<CaptionBenchmark>& benchmark() const { return benchmark_; }
    void benchmarkStart();
    void benchmarkFrame(double x, double y, double width, double height, bool hovered);
    void benchmarkVisibility(bool visible);

    // Before the first bootstrap; the default hooks do nothing.
    void setCompanions(std::shared_ptr<DesktopCompanions> companions) { companions_ = std::move(companions); }

    void bootstrap(tavik_desktop_message_callback message, tavik_desktop_selection_callback selection);
    void attach(QWindow* window);
    void attachPreview(QWindow* window);
    void present(std::uint64_t revision);
    void hitRegions(const float* hover, std::intptr_t hoverCount, const float* text, std::intptr_t textCount,
                    std::uint64_t revision);
    void selection(std::uint32_t kind, std::uint64_t session, std::uint64_t revision);
    void openSettings();
    // The application became active: an open settings window comes forward.
    void activateSettings();
    void closeOverlay();
    void refreshSelectionColors() { refresh(false); }
    void shutdown();

    // Brings the desktop up to date and publishes: coalesced for a captions-only change, else at once.
    void refresh(bool captionsOnly);
    // Re-decides hover from the polled pointer; publishes a change when asked.
    void updateHover(bool publish);

    std::uint64_t currentRevision() const { return model_->visibilityRevision() + model_->previewRevision(); }
    bool hovered() const { return expanded_; }
    bool booted() const { return callback_ != nullptr; }
    bool finished() const { return finished_; }
    const std::vector<QRectF>& hoverRegions() const { return hoverRegions_; }
    const std::vector<QRectF>& textRegions() const { return textRegions_; }
    DesktopModelPort& model() { return *model_; }
    const OverlayWindow* overlay() const { return overlay_ ? &*overlay_ : nullptr; }

    // Restores the saved frame, or the default one, fitted into the work area.
    void placeOverlay();
    // Re-applies the minimum size and keeps the current frame inside its screen's work area.
    void refitOverlay();
    // Forgets the saved position, places the overlay anew and asks the model to show it.
    void resetPosition();
    // Saves the overlay position 150 ms from now, replacing a save still pending.
    void schedulePositionSave();
    void savePosition();

    // Pointer interaction (DesktopPointer.cpp). Mouse events of the overlay window, in view
    // coordinates; true when the desktop took the event and the application must not see it.
    bool localPointerEvent(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPointF point,
                           QPointF global);
    bool pointerPressed(QPointF point, QPointF global);
    bool pointerMoved(QPointF global);
    bool pointerReleased(QPointF point);
    // The polled pointer: buttons pressed or released anywhere.
    void pollPointer();
    // Shows the cursor shape for the pointer over the overlay, or the window system's own.
    void updateCursor();
    std::optional<OverlayCursor> cursor() const { return cursor_; }
    void endSelection();
    // Pass-through mode: ends a drag, collapses the hover until Alt is released and let go of the cursor.
    void releaseInteraction();
    // A press outside the overlay ends a selection and, in pass-through mode, the interaction.
    void dismissForOutsideClick();
    bool dragging() const { return pointerDrag_.has_value(); }
    // Tests replace the window system's Alt key.
    void setAltProbe(std::function<bool()> probe) { altProbe_ = std::move(probe); }
    std::uint64_t selectionId() const { return selectionId_; }
    std::uint32_t selectionPhase() const { return selectionPhase_; }

    // Four floats per rectangle; keeps the finite ones with an area, in order.
    static std::vector<QRectF> readRectangles(const float* values, std::intptr_t count);

private:
    void publish();
    void visibilityStep();
    void previewFit();
    void layoutRefit();
    void setMinimumSize(OverlaySize minimum);
    OverlaySize minimumSize() const;
    void watchScreens();
    void setOverlayFrame(const ScreenRect& frame);
    void applyInputRegion(bool ignore);
    void updatePointerPolling();
    void resetHover();
    void reportPointerRelease(QPointF point);
    void trackPointerEvent(const char* origin, int type, std::optional<QPointF> release, bool ownWindow);
    void recordPointer(std::string event, bool ownWindow);
    void letGoOfCursor();
    void restoreKeyWindow();
    void windowMoved();
    bool passthrough() const { return model_->preferences().appearance.mousePassthrough; }
    void installEventFilter(QWindow* window);
    DesktopLocalization localization() const;
    std::optional<CaptionBenchmark::WindowState> windowState() const;

    std::shared_ptr<DesktopModelPort> model_;
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    std::shared_ptr<tavik::platform::SettingsStore> store_;
    tavik::platform::ClockRef uptime_;
    CaptionExpiryTimer positionSave_; // a one-shot main-thread timer on the uptime clock
    std::unique_ptr<QObject> windowWatch_; // owns the connections to the overlay window's signals
    bool settingFrame_ = false;
    std::optional<ScreenRect> desktopFrame_; // the frame the desktop set last
    std::optional<ScreenRect> previewFrame_;    // the frame from before the current settings preview
    std::optional<OverlaySize> previewMinimum_; // and its minimum size
    std::optional<std::string> lastLayout_;
    std::unique_ptr<QObject> screenWatch_; // owns the connections to the screens' changes
    std::shared_ptr<DesktopCompanions> companions_ = std::make_shared<DesktopCompanions>();
    std::shared_ptr<CaptionPublication> publication_;
    std::shared_ptr<CaptionBenchmark> benchmark_;
    CaptionTransport transport_;
    tavik_desktop_message_callback callback_ = nullptr;
    tavik_desktop_selection_callback selectionCallback_ = nullptr;
    std::optional<std::string> lastLocalization_;
    std::optional<OverlayWindow> overlay_;
    std::optional<OverlayWindow> preview_;
    bool placed_ = false;
    std::vector<QRectF> hoverRegions_;
    std::vector<QRectF> textRegions_;
    bool expanded_ = false;
    std::optional<std::uint64_t> lastVisibilityRevision_;
    std::unique_ptr<QTimer> pointerPoll_;
    std::optional<OverlayDrag> pointerDrag_;
    std::uint64_t selectionId_ = 0;
    std::uint32_t selectionPhase_ = 0; // 0 none, 1 pressed, 2 released or a range reported
    int lastButtons_ = 0;
    std::optional<QPointF> lastPolledPointer_;
    bool hoverUpdatePending_ = false;
    bool mousePassthrough_ = false;      // the pass-through preference at the last hover update
    bool requiresAltRelease_ = false;    // after an interaction in pass-through mode
    std::function<bool()> altProbe_;
    QPointer<QWindow> previousKeyWindow_; // the focus window before a selection took the keyboard
    std::optional<OverlayCursor> cursor_;
    std::unique_ptr<QObject> eventFilter_;
    std::unique_ptr<QObject> activationWatch_; // owns the connection to the application's activation
    bool shuttingDown_ = false;
    bool finished_ = false;
    bool previewRequested_ = false;
};

} // namespace TavikDesktop
