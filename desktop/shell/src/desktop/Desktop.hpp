#pragma once

// The one desktop object behind the library's C interface: boots once, publishes every change of
// the desktop model to the application's message callback, reveals the overlay only after the
// application drew the awaited revision, keeps the overlay where the user put it, hands the mouse
// over it to its pointer handling, and shuts down once, ending with a message that tells the
// application to quit.
// Main thread only. Create with std::make_shared.

#include <QWindow>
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
#include "desktop/OverlayPointer.hpp"
#include "overlay/OverlayWindow.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"
#include "settings/SettingsStore.h"
#include "tavik_desktop.h"

class QObject;

namespace TavikDesktop {

class Desktop : public std::enable_shared_from_this<Desktop>, private OverlayPointer::Host {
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

    // Every text in `localization` from now on, whatever the preferences and the process's languages
    // say: the caption replay's chosen language.
    void setLocalization(DesktopLocalization localization) { fixedLocalization_ = std::move(localization); }

    // Before the first bootstrap; the default hooks do nothing.
    void setCompanions(std::shared_ptr<DesktopCompanions> companions) { companions_ = std::move(companions); }

    void bootstrap(tavik_desktop_message_callback message, tavik_desktop_selection_callback selection);
    void attach(QWindow* window);
    void attachPreview(QWindow* window);
    void present(std::uint64_t revision);
    void hitRegions(const float* hover, std::intptr_t hoverCount, const float* text, std::intptr_t textCount,
                    std::uint64_t revision) {
        pointer_->hitRegions(hover, hoverCount, text, textCount, revision);
    }
    void selection(std::uint32_t kind, std::uint64_t session, std::uint64_t revision) { pointer_->selection(kind, session, revision); }
    void openSettings();
    // The application became active: an open settings window comes forward.
    void activateSettings();
    void closeOverlay();
    void refreshSelectionColors() { refresh(false); }
    void shutdown();

    // Brings the desktop up to date and publishes: coalesced for a captions-only change, else at once.
    void refresh(bool captionsOnly);

    std::uint64_t currentRevision() const { return model_->visibilityRevision() + model_->previewRevision(); }
    bool booted() const { return callback_ != nullptr; }
    bool finished() const { return finished_; }
    DesktopModelPort& model() { return *model_; }
    // Hover, drag and resize, and the text selection over the overlay.
    OverlayPointer& pointer() { return *pointer_; }
    const OverlayWindow* overlay() const { return overlay_ ? &*overlay_ : nullptr; }

    // Restores the saved frame, or the default one, fitted into the work area.
    void placeOverlay();
    // Re-applies the minimum size and keeps the current frame inside its screen's work area.
    void refitOverlay();
    // Forgets the saved position, places the overlay anew and asks the model to show it.
    void resetPosition();
    // Saves the overlay position 150 ms from now, replacing a save still pending.
    void schedulePositionSave() override;
    void savePosition() override;

private:
    // What the pointer handling needs of the desktop.
    OverlayWindow* attachedOverlay() override { return overlay_ && overlay_->exists() ? &*overlay_ : nullptr; }
    bool interactive() const override { return model_->showsOverlay() && !model_->previewActive(); }
    std::uint64_t revision() const override { return currentRevision(); }
    bool passthrough() const override { return model_->preferences().appearance.mousePassthrough; }
    void setBrowsing(bool browsing) override { model_->setBrowsing(browsing); }
    void setSelectingText(bool selecting) override { model_->setSelectingText(selecting); }
    void refreshDesktop() override { refresh(false); }
    void moveOverlay(const ScreenRect& frame) override { setOverlayFrame(frame); }
    OverlaySize minimumSize() const override;
    void reportSelection(std::uint64_t session, std::uint32_t kind, double x, double y) override {
        if (selectionCallback_) selectionCallback_(session, kind, x, y);
    }
    CaptionBenchmark* runningBenchmark() const override { return benchmark_.get(); }

    void publish();
    void visibilityStep();
    void previewFit();
    void layoutRefit();
    void setMinimumSize(OverlaySize minimum);
    void watchScreens();
    void setOverlayFrame(const ScreenRect& frame);
    void windowMoved();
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
    std::optional<DesktopLocalization> fixedLocalization_;
    std::optional<OverlayWindow> overlay_;
    std::optional<OverlayWindow> preview_;
    bool placed_ = false;
    std::optional<std::uint64_t> lastVisibilityRevision_;
    std::shared_ptr<OverlayPointer> pointer_; // holds this desktop as its host: the only owner
    std::unique_ptr<QObject> activationWatch_; // owns the connection to the application's activation
    // Follows the count of translation-language windows on screen, from start-up to shut-down.
    tavik::platform::Observation preparationWatch_;
    bool shuttingDown_ = false;
    bool finished_ = false;
    bool previewRequested_ = false;
};

} // namespace TavikDesktop
