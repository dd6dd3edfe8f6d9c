/*
 * Answers the desktop's queries from plain public fields, so a test can put the model into a state
 * without running an engine. Writing a field notifies nobody; the test calls change() itself when
 * the desktop should look again. Requests to show or hide the overlay or end the preview do update
 * the fields and notify, raising the matching revision first, while start, stop, shutdown and
 * snapshots are just recorded for the test to check.
 */
#pragma once

#include <functional>

#include "desktop/DesktopModelPort.hpp"
#include "run/PreparationWindows.hpp"

namespace TavikDesktop {

// A desktop model whose state the test sets directly; it records the controls it was asked for.
class FakeDesktopModel final : public DesktopModelPort {
public:
    void setChangeHandler(ChangeHandler handler) override { handler_ = std::move(handler); }
    void change(Change change) {
        if (handler_) handler_(change);
    }

    DesktopState state() const override { return state_; }
    std::uint64_t generation() const override { return generation_; }
    std::uint64_t visibilityRevision() const override { return visibilityRevision_; }
    std::uint64_t previewRevision() const override { return previewRevision_; }
    // Quitting hides everything; otherwise an active preview shows the overlay even while
    // overlayVisible_ is false.
    bool showsOverlay() const override { return state_ != DesktopState::quitting && (previewActive_ || overlayVisible_); }
    bool previewActive() const override { return previewActive_; }
    const std::optional<TavikServices::EngineSnapshot>& snapshot() const override { return snapshot_; }
    const CaptionLifetime& lifetime() const override { return lifetime_; }
    const AppPreferences& preferences() const override { return preferences_; }
    // With a draft open this refers into draft_, so the reference must not be kept across
    // closeSettingsDraft(), which destroys it.
    const AppPreferences& settingsDocument() const override { return draft_ ? *draft_ : preferences_; }
    std::optional<std::string> captionMode() const override { return captionMode_; }
    std::vector<std::string> sourceLabels() const override { return sourceLabels_; }
    std::vector<std::string> preferredLanguages() const override { return {"en"}; }
    std::optional<DesktopIssue> notice() const override { return std::nullopt; }
    const std::shared_ptr<PreparationWindows>& preparationWindows() const override { return preparationWindows_; }

    void start(bool) override { ++starts; }
    void stop(bool) override { ++stops; }
    void requestOverlay() override {
        // The revision rises even when the overlay is already visible, and before the handler
        // runs, so the handler reads the new number.
        overlayVisible_ = true, ++visibilityRevision_;
        change(Change::immediate);
    }
    void closeOverlay() override {
        overlayVisible_ = false, ++visibilityRevision_;
        change(Change::immediate);
    }
    void closeSettingsDraft() override {
        // Dropping the draft alone notifies nobody; a change is sent only if endPreview() finds a
        // preview to end.
        draft_.reset();
        endPreview();
    }
    void endPreview() override {
        if (!previewActive_) return;
        previewActive_ = false, ++previewRevision_;
        change(Change::immediate);
    }
    void setBrowsing(bool browsing) override {
        // Repeating the current value leaves the version alone, so it counts real switches only.
        // No change is sent either way.
        if (lifetime_.browsing == browsing) return;
        lifetime_.browsing = browsing, ++lifetime_.version;
    }
    void setSelectingText(bool selecting) override { selectingText = selecting; }
    bool selectingText = false;
    void configureForBenchmark(const std::optional<CaptionAppearance>& appearance, std::int64_t historyLimit,
                               double lingerSeconds) override {
        // The two explicit limits are written after the appearance and so override the ones it
        // carries. requestOverlay() comes last because it notifies, and the handler must find
        // everything set.
        if (appearance) preferences_.appearance = *appearance;
        preferences_.appearance.historyLimit = historyLimit;
        preferences_.appearance.lingerSeconds = lingerSeconds;
        generation_ = 1;
        sourceLabels_ = {"system"};
        requestOverlay();
    }
    void setShortcutFeedbackSuppressed(bool suppressed) override { feedbackSuppressed.push_back(suppressed); }
    std::vector<bool> feedbackSuppressed;
    void applyEngineSnapshot(TavikServices::EngineSnapshot snapshot) override { applied.push_back(std::move(snapshot)); }
    std::vector<TavikServices::EngineSnapshot> applied;

    void shutdown(std::function<void()> done) override {
        state_ = DesktopState::quitting;
        // The callback is held, not run, so a test can look at the quitting state before it
        // completes the shutdown.
        pendingShutdown = std::move(done);
    }

    DesktopState state_ = DesktopState::idle;
    std::uint64_t generation_ = 0;
    std::uint64_t visibilityRevision_ = 0;
    std::uint64_t previewRevision_ = 0;
    bool overlayVisible_ = false;
    bool previewActive_ = false;
    std::optional<TavikServices::EngineSnapshot> snapshot_;
    CaptionLifetime lifetime_;
    AppPreferences preferences_ = AppPreferences::defaults("/models");
    std::optional<AppPreferences> draft_;
    std::optional<std::string> captionMode_;
    std::vector<std::string> sourceLabels_{"system"};
    std::shared_ptr<PreparationWindows> preparationWindows_ = std::make_shared<PreparationWindows>();
    int starts = 0, stops = 0;
    std::function<void()> pendingShutdown; // the test ends the session by calling it

private:
    ChangeHandler handler_;
};

} // namespace TavikDesktop
