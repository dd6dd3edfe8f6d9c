#pragma once

// The desktop model the shell runs on: the stored preferences, one captioning session at a time
// (prepare, start, snapshots, finish), snapshot intake into the caption lifetime and the overlay's
// visibility. Session work runs on the service thread pool; every state change happens on the main
// executor. Create with std::make_shared.

#include <memory>
#include <mutex>

#include "CaptionExpiryTimer.hpp"
#include "DesktopModelPort.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"
#include "settings/SettingsStore.h"

namespace TavikSession {
class PreparedSession;
}

namespace TavikDesktop {

class SessionDesktopModel final : public DesktopModelPort, public std::enable_shared_from_this<SessionDesktopModel> {
public:
    // `testFile`: the audio file "--test-file" named, which start() then captions instead of the
    // configured source.
    SessionDesktopModel(std::shared_ptr<tavik::platform::SettingsStore> store, AppPreferences defaults,
                        std::optional<std::string> testFile, std::shared_ptr<tavik::platform::MainExecutor> main,
                        tavik::platform::ClockRef uptime);
    ~SessionDesktopModel() override;

    void setChangeHandler(ChangeHandler handler) override { changed_ = std::move(handler); }

    DesktopState state() const override { return state_; }
    std::uint64_t generation() const override { return generation_; }
    std::uint64_t visibilityRevision() const override { return visibilityRevision_; }
    std::uint64_t previewRevision() const override { return 0; }
    bool showsOverlay() const override { return state_ != DesktopState::quitting && overlayVisible_; }
    bool previewActive() const override { return false; }
    const std::optional<TavikServices::EngineSnapshot>& snapshot() const override { return snapshot_; }
    const CaptionLifetime& lifetime() const override { return lifetime_; }
    const AppPreferences& preferences() const override { return preferences_; }
    const std::optional<AppPreferences>& settingsDraft() const override { return draft_; }
    std::optional<std::string> captionMode() const override { return std::nullopt; }
    std::vector<std::string> sourceLabels() const override { return sourceLabels_; }
    std::vector<std::string> preferredLanguages() const override { return {}; }
    std::optional<DesktopIssue> notice() const override { return notice_; }

    void start(bool originalOnly) override;
    void stop(bool drain) override;
    void requestOverlay() override;
    void closeOverlay() override;
    void closeSettingsDraft() override {}
    void shutdown(std::function<void()> done) override;
    void configureForBenchmark(const std::optional<CaptionAppearance>& appearance, std::int64_t historyLimit,
                               double lingerSeconds) override;
    void applyEngineSnapshot(TavikServices::EngineSnapshot snapshot) override { applySnapshot(generation_, std::move(snapshot)); }

    // The engine snapshot of the run `generation`; older runs and older snapshots change nothing.
    void applySnapshot(std::uint64_t generation, TavikServices::EngineSnapshot snapshot);
    // The run `generation` ended; `failure` is its issue when it failed.
    void runEnded(std::uint64_t generation, std::optional<DesktopIssue> failure);
    void sessionRunning(std::uint64_t generation);

    // The audio file path after "--test-file" in `arguments`.
    static std::optional<std::string> testFileArgument(const std::vector<std::string>& arguments);

    // The session of one start, shared with its run task.
    struct Run;

private:
    void setState(DesktopState state);
    void setOverlayVisible(bool visible);
    void rescheduleExpiry();
    void notify(Change change);

    std::shared_ptr<tavik::platform::SettingsStore> store_;
    AppPreferences preferences_;
    std::optional<std::string> testFile_;
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    tavik::platform::ClockRef uptime_;
    CaptionExpiryTimer expiry_;
    ChangeHandler changed_;

    DesktopState state_ = DesktopState::idle;
    std::uint64_t generation_ = 0;
    std::uint64_t visibilityRevision_ = 0;
    bool overlayVisible_ = false;
    std::optional<TavikServices::EngineSnapshot> snapshot_;
    CaptionLifetime lifetime_;
    std::optional<AppPreferences> draft_;
    std::vector<std::string> sourceLabels_;
    std::optional<DesktopIssue> notice_;
    std::shared_ptr<Run> run_;
    std::vector<std::function<void()>> idleWaiters_;
};

} // namespace TavikDesktop
