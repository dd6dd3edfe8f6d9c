/*
 * Presents the desktop model through the port that the desktop works with. Most calls pass
 * straight to the shared model, so reads return its present state and nothing is cached here. The
 * adapter adds the set of preparation windows, the change translation and a shutdown that calls
 * back when finished.
 */
#pragma once

// The desktop model as the shell sees it.

#include <memory>

#include "model/DesktopModel.hpp"
#include "desktop/DesktopModelPort.hpp"
#include "run/PreparationWindows.hpp"

namespace TavikDesktop {

// The model must not be null: the forwarding methods use it unchecked. Sharing its ownership keeps
// it alive as long as the adapter, which matters for the getters that return references.
class DesktopModelAdapter final : public DesktopModelPort {
public:
    // `windows`: those the model's start-up opens; by default a set of its own that no window joins.
    DesktopModelAdapter(std::shared_ptr<DesktopModel> model, std::shared_ptr<tavik::platform::MainExecutor> main,
                        std::shared_ptr<PreparationWindows> windows = std::make_shared<PreparationWindows>())
        : model_(std::move(model)), main_(std::move(main)), windows_(std::move(windows)) {}

    // The model over the machine's services, reading "--test-file" from `arguments`; its
    // position-reset shortcut calls `placeOverlay`; its start-up shows translation-language windows,
    // counted in a set of this model's own.
    static std::shared_ptr<DesktopModelAdapter> system(std::shared_ptr<tavik::platform::MainExecutor> main,
                                                       std::vector<std::string> arguments,
                                                       std::shared_ptr<tavik::platform::SettingsStore> store,
                                                       std::function<void()> placeOverlay);

    // Gives access to the model beyond the port. Copy the pointer if it has to outlive the
    // adapter.
    const std::shared_ptr<DesktopModel>& model() const { return model_; }

    void setChangeHandler(ChangeHandler handler) override;
    DesktopState state() const override { return model_->state(); }
    std::uint64_t generation() const override { return model_->generation(); }
    std::uint64_t visibilityRevision() const override { return model_->visibilityRevision(); }
    // The desktop adds this to visibilityRevision, so a step in either one makes it await a newly
    // drawn revision.
    std::uint64_t previewRevision() const override { return model_->previewRevision(); }
    bool showsOverlay() const override { return model_->showsOverlay(); }
    bool previewActive() const override { return model_->previewActive(); }
    const std::optional<TavikServices::EngineSnapshot>& snapshot() const override { return model_->snapshot(); }
    const CaptionLifetime& lifetime() const override { return model_->lifetime(); }
    const AppPreferences& preferences() const override { return model_->preferences(); }
    const AppPreferences& settingsDocument() const override { return model_->settingsDocument(); }
    std::optional<std::string> captionMode() const override { return model_->captionMode(); }
    std::vector<std::string> sourceLabels() const override { return model_->sourceLabels(); }
    // The empty list makes the desktop fall back to the languages of the process environment.
    std::vector<std::string> preferredLanguages() const override { return {}; }
    std::optional<DesktopIssue> notice() const override { return model_->notice(); }
    // The desktop observes this set from bootstrap on and holds back shortcut feedback while its
    // count of visible windows is above zero.
    const std::shared_ptr<PreparationWindows>& preparationWindows() const override { return windows_; }

    void start(bool originalOnly) override { model_->start(originalOnly); }
    void stop(bool drain) override { model_->stop(drain); }
    void requestOverlay() override { model_->requestOverlay(); }
    void closeOverlay() override { model_->closeOverlay(); }
    void closeSettingsDraft() override { model_->closeSettingsDraft(); }
    void endPreview() override { model_->endPreview(); }
    void setBrowsing(bool browsing) override { model_->setBrowsing(browsing); }
    // Also updates the overlay's visibility, but only when the value really changes.
    void setSelectingText(bool selecting) override;
    void configureForBenchmark(const std::optional<CaptionAppearance>& appearance, std::int64_t historyLimit,
                               double lingerSeconds) override;
    void setShortcutFeedbackSuppressed(bool suppressed) override { model_->setShortcutFeedbackSuppressed(suppressed); }
    void applyEngineSnapshot(TavikServices::EngineSnapshot snapshot) override { model_->applySnapshot(snapshot); }
    // Returns before the model has stopped; what depends on the stop belongs in done.
    void shutdown(std::function<void()> done) override;

private:
    std::shared_ptr<DesktopModel> model_;
    // Runs the shutdown coroutine.
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    // Must be the set that the model's start-up uses, otherwise the desktop would observe a count
    // that does not follow those windows.
    std::shared_ptr<PreparationWindows> windows_;
};

} // namespace TavikDesktop
