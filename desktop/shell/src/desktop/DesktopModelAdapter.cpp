/*
 * Builds a desktop model over the system services and implements the port calls that need more
 * than plain forwarding. Model changes are translated into the port's two kinds, and shutdown runs
 * as a coroutine on the main executor that reports back when the model has stopped.
 */
#include "desktop/DesktopModelAdapter.hpp"

#include "Async/Task.hpp"
#include "run/StartupResources.hpp"
#include "run/TranslationPreparationWidget.hpp"

namespace TavikDesktop {

std::shared_ptr<DesktopModelAdapter> DesktopModelAdapter::system(std::shared_ptr<tavik::platform::MainExecutor> main,
                                                                 std::vector<std::string> arguments,
                                                                 std::shared_ptr<tavik::platform::SettingsStore> store,
                                                                 std::function<void()> placeOverlay) {
    auto environment = DesktopModel::systemEnvironment(main, std::move(arguments));
    environment.defaults = std::move(store);
    environment.placeOverlay = std::move(placeOverlay);
    // The feedback and the prepare step read from environment, so both are made before it is moved
    // into the model.
    auto feedback = ShortcutFeedback::make(ShortcutFeedback::scheduler(main, environment.continuous));
    auto prepare = DesktopModel::defaultPrepare(environment.diagnostics);
    auto windows = std::make_shared<PreparationWindows>();
    auto startup = StartupServices::system(main);
    startup.window.present = &TranslationPreparationWidget::present;
    // The same set goes to the adapter below, so the windows start-up opens are those counted for
    // the desktop's observer.
    startup.window.windows = windows;
    auto resources = startupResourcePreparation(std::move(startup));
    auto model = DesktopModel::make(std::move(environment), CaptureAccess::make(), std::nullopt, feedback, prepare, resources);
    return std::make_shared<DesktopModelAdapter>(std::move(model), std::move(main), std::move(windows));
}

void DesktopModelAdapter::setChangeHandler(ChangeHandler handler) {
    // Replaces any earlier handler. Whatever is not a captions change becomes immediate; an empty
    // handler is allowed and ignored.
    model_->didChange = [handler = std::move(handler)](DesktopModel::Change change) {
        if (handler) handler(change == DesktopModel::Change::captions ? Change::captions : Change::immediate);
    };
}

void DesktopModelAdapter::setSelectingText(bool selecting) {
    // Repeated reports of the same value skip the visibility update.
    if (model_->selectingText == selecting) return;
    model_->selectingText = selecting;
    model_->updateOverlayVisibility();
}

void DesktopModelAdapter::configureForBenchmark(const std::optional<CaptionAppearance>& appearance, std::int64_t historyLimit,
                                                double lingerSeconds) {
    model_->configureForBenchmark(appearance, historyLimit, lingerSeconds);
    // Shown at once, with what the model now holds.
    model_->requestOverlay();
}

void DesktopModelAdapter::shutdown(std::function<void()> done) {
    // Only a weak pointer is held until the task runs; then the locked one keeps the model alive
    // across the wait. done is called even if the model is already gone, and must hold a function.
    std::weak_ptr<DesktopModel> weak = model_;
    TavikServices::spawn(main_, [weak, done = std::move(done)]() -> TavikServices::Async<void> {
        if (auto model = weak.lock()) {
            auto stopping = model->shutdown();
            co_await std::move(stopping);
        }
        done();
    });
}

} // namespace TavikDesktop
