/*
 * Runs up to three routines against one outcome: an install request or, without one, a poll of the
 * translator, and beside it a deadline. show() starts them, and the first to settle the
 * preparation decides; later attempts are ignored. The routines and the view's callbacks hold the
 * window weakly, so its owner alone decides how long it lives. A cancel during an install only
 * asks the request to stop and leaves the settling to its end. close() settles what is still open
 * and stops the rest.
 */
#include "run/TranslationPreparation.hpp"

#include "Foundation/ServiceError.hpp"
#include "Translation/SystemTranslationProvider.hpp"

namespace TavikDesktop {

using namespace TavikServices;

// The first call of succeed() or fail() wins. The value is offered before the end, so the reader
// gets true and not just an end.
void TranslationPreparation::succeed() {
    if (settled_) return;
    settled_ = true;
    result_.offer(true);
    result_.finish();
}

void TranslationPreparation::fail(std::exception_ptr error) {
    if (settled_) return;
    settled_ = true;
    result_.finish(std::move(error));
}

std::shared_ptr<TranslationPreparationWindow> TranslationPreparationWindow::make(std::string source, std::string target,
                                                                                 DesktopLocalization localization,
                                                                                 Services services) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required, since show() uses weak_from_this().
    return std::shared_ptr<TranslationPreparationWindow>(new TranslationPreparationWindow(
        std::move(source), std::move(target), std::move(localization), std::move(services)));
}

TranslationPreparationWindow::TranslationPreparationWindow(std::string source, std::string target,
                                                           DesktopLocalization localization, Services services)
    : source_(std::move(source)), target_(std::move(target)), localization_(std::move(localization)),
      services_(std::move(services)) {}

TranslationPreparationWindow::~TranslationPreparationWindow() {
    tasks_.cancelAll();
    stopRequest();
    if (view_) view_->close();
    // Gives the count back for a window dropped without close(); after takeOffScreen() the flag is
    // false and nothing is counted twice.
    if (presenting_) changeVisibility(-1);
}

void TranslationPreparationWindow::changeVisibility(int by) {
    if (services_.windows) services_.windows->change(by);
}

std::string TranslationPreparationWindow::title() const { return localizedText("startup.translation", localization_); }

std::string TranslationPreparationWindow::pairText() const {
    return languagePairDisplayName(source_, target_, localization_);
}

void TranslationPreparationWindow::show() {
    if (presenting_) return;
    std::weak_ptr<TranslationPreparationWindow> weak = weak_from_this();
    if (services_.present) {
        TranslationPreparationView::Actions actions{[weak] {
                                                        if (auto window = weak.lock()) window->cancel();
                                                    },
                                                    [weak] {
                                                        if (auto window = weak.lock()) window->closedByUser();
                                                    }};
        view_ = services_.present({title(), pairText(), localizedText("action.cancel", localization_)}, std::move(actions));
    }
    presenting_ = true;
    changeVisibility(+1);
    // An install request's end decides: the pair's files appear while the package manager is still
    // at work (a package is unpacked before it is configured), and what follows may still fail.
    if (!services_.install) tasks_.start(services_.main, poll(weak));
    tasks_.start(services_.main, expire(weak));
    request_ = TavikServices::spawn(services_.main, request(weak));
}

void TranslationPreparationWindow::stopRequest() {
    if (request_) request_.cancel();
}

void TranslationPreparationWindow::settleError(std::exception_ptr error) { preparation_.fail(std::move(error)); }

void TranslationPreparationWindow::cancel() {
    if (preparation_.settled() || cancelling_) return;
    // Before show() there is no request, and without an install function request() ends by itself.
    // No request would then settle the cancel, so it is done here.
    if (!request_ || request_.isDone()) return settleError(std::make_exception_ptr(TaskCancelled()));
    // Set before the request is stopped, so that request() finds it even if the installation
    // succeeds all the same.
    cancelling_ = true;
    if (view_) view_->cancelling(localizedText("startup.cancelling", localization_));
    stopRequest();
}

// Changes only the line on screen; the outcome still waits for the request's end.
void TranslationPreparationWindow::cancelRefused() {
    if (preparation_.settled()) return;
    if (view_) view_->cancelling(localizedText("error.install_cancel_refused", localization_));
}

void TranslationPreparationWindow::closedByUser() {
    takeOffScreen();
    cancel();
}

void TranslationPreparationWindow::takeOffScreen() {
    // The view is moved out and the flag cleared before anyone is called, so a call back into this
    // window finds nothing left to close or count. closedByUser() followed by close() therefore
    // counts -1 once.
    if (auto view = std::move(view_)) view->close();
    if (presenting_) {
        presenting_ = false;
        changeVisibility(-1);
    }
}

void TranslationPreparationWindow::close() {
    // Settled before the tasks are stopped, so the errors their cancellation causes come too late
    // to count. After a success this does nothing.
    settleError(std::make_exception_ptr(TaskCancelled()));
    tasks_.cancelAll();
    stopRequest();
    takeOffScreen();
}

Async<void> TranslationPreparationWindow::poll(std::weak_ptr<TranslationPreparationWindow> weak) {
    while (true) {
        auto window = weak.lock();
        if (!window || window->preparation_.settled()) co_return;
        if (isCancelled()) co_return window->cancel();
        auto translator = window->services_.translator;
        auto clock = window->services_.clock;
        std::string source = window->source_, target = window->target_;
        // Let go before each wait, since a strong reference held there would keep the window
        // alive. What the wait needs was copied above, and the window is locked anew afterwards.
        window.reset();
        auto availability = co_await SystemTranslationProvider::availability(translator, source, target);
        window = weak.lock();
        if (!window) co_return;
        if (isCancelled()) co_return window->cancel();
        if (availability == PairAvailability::installed) co_return window->preparation_.succeed();
        window.reset();
        try {
            co_await sleepFor(clock, pollInterval);
        } catch (...) {
            // A sleep that is cancelled or fails settles the preparation; otherwise the waiting
            // routine would never hear of it.
            if (auto gone = weak.lock()) gone->settleError(std::current_exception());
            co_return;
        }
    }
}

Async<void> TranslationPreparationWindow::expire(std::weak_ptr<TranslationPreparationWindow> weak) {
    tavik::platform::ClockRef clock;
    if (auto window = weak.lock()) clock = window->services_.clock;
    if (!clock) co_return;
    try {
        co_await sleepFor(clock, deadline);
    } catch (...) {
        if (auto window = weak.lock()) window->settleError(std::current_exception());
        co_return;
    }
    auto window = weak.lock();
    if (!window) co_return;
    if (isCancelled()) co_return window->cancel();
    // Has no effect if the outcome is already decided. An install still running is not stopped
    // here but by close().
    window->settleError(std::make_exception_ptr(
        ServiceError("translation_download_timeout", "Translation languages did not finish installing")));
}

Async<void> TranslationPreparationWindow::request(std::weak_ptr<TranslationPreparationWindow> weak) {
    InstallTranslationPair install;
    std::string source, target;
    std::shared_ptr<tavik::platform::MainExecutor> main;
    if (auto window = weak.lock()) {
        install = window->services_.install;
        source = window->source_;
        target = window->target_;
        main = window->services_.main;
    }
    // Ends without settling: in this case the poll decides.
    if (!install) co_return;
    // Posted to the main executor because it touches the view; a refusal that arrives after the
    // window has gone does nothing.
    CancelRefused refused = [weak, main] {
        main->post([weak] {
            if (auto window = weak.lock()) window->cancelRefused();
        });
    };
    std::exception_ptr error;
    try {
        co_await install(source, target, refused);
    } catch (...) {
        error = std::current_exception();
    }
    auto window = weak.lock();
    if (!window) co_return;
    // The user's cancel stands when the package could not be kept from installing: what they
    // cancelled does not start.
    if (!error && window->cancelling_) error = std::make_exception_ptr(TaskCancelled());
    if (!error) co_return window->preparation_.succeed();
    // A cancellation this task did not ask for came from the installer, and is reported as a
    // download not approved. After the user's cancel the task itself is cancelled, so
    // TaskCancelled stays.
    if (isCancellation(error) && !isCancelled())
        error = std::make_exception_ptr(ServiceError("translation_download_required", "Translation download was not approved"));
    window->settleError(error);
}

} // namespace TavikDesktop
