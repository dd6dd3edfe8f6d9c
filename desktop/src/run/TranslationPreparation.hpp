#pragma once

// The preparation of one translation language pair that the system translator supports but has
// not installed: its window shows the pair while the pair's package is installed through the
// package service (which asks the user to approve), and gives up after 900 s. The install
// request's end is the outcome: true once it ended with the pair installed, else its error; without
// an install request the window polls the pair's availability every 0.5 s instead. The user's
// cancel (the button, or closing the window) asks the install request to stop and waits for its
// end: TaskCancelled once the installation ended cancelled or installed all the same (the window
// says meanwhile that it goes on when the package service could no longer stop it), else the
// failure it ended with; without an install request it settles with TaskCancelled at once. Whichever of the deadline and
// the install request (or the poll and the cancel) settles first decides the one outcome. While presented, the
// window is counted in its desktop's windows (`Services::windows`). The toolkit draws the window
// through `Services::present`. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Async/Async.hpp"
#include "localization/Localization.hpp"
#include "Mailbox/Mailbox.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"
#include "packages/PackageInstallation.hpp"
#include "run/PreparationWindows.hpp"
#include "translation/SystemTranslator.h"

namespace TavikDesktop {

// A preparation window on screen, as the toolkit draws it.
class TranslationPreparationView {
public:
    // What it shows, in the interface language: the title (also the line under the progress
    // indicator), the pair's names and the cancel button's title.
    struct Content {
        std::string title;
        std::string pair;
        std::string cancel;
    };
    // What it tells: its cancel button was pressed; the user closed the window.
    struct Actions {
        std::function<void()> cancel;
        std::function<void()> closed;
    };
    virtual ~TranslationPreparationView() = default;
    // Takes the window off the screen; it tells nothing after this.
    virtual void close() = 0;
    // The user's cancel is under way: the cancel button no longer answers and `line` says how far it
    // is ("Cancelling…", or that the installation goes on).
    virtual void cancelling(const std::string& line) { (void)line; }
};

// The outcome of one preparation; settled at most once.
class TranslationPreparation {
public:
    TranslationPreparation() = default;
    bool settled() const noexcept { return settled_; }
    void succeed();
    void fail(std::exception_ptr error);
    // The value true and then the end, or the error.
    const TavikServices::Mailbox<bool>& result() const noexcept { return result_; }

private:
    TavikServices::Mailbox<bool> result_{1};
    bool settled_ = false;
};

class TranslationPreparationWindow : public std::enable_shared_from_this<TranslationPreparationWindow> {
public:
    static constexpr auto pollInterval = std::chrono::milliseconds(500);
    static constexpr auto deadline = std::chrono::seconds(900);

    struct Services {
        std::shared_ptr<tavik::platform::MainExecutor> main;
        tavik::platform::ClockRef clock = tavik::platform::Clock::continuous();
        std::shared_ptr<tavik::platform::SystemTranslator> translator;
        InstallTranslationPair install;
        // Shows the window; none: nothing is drawn (the rules run all the same).
        std::function<std::unique_ptr<TranslationPreparationView>(TranslationPreparationView::Content,
                                                                  TranslationPreparationView::Actions)>
            present;
        // Where the window counts while presented; none: it counts nowhere.
        std::shared_ptr<PreparationWindows> windows;
    };

    static std::shared_ptr<TranslationPreparationWindow> make(std::string source, std::string target,
                                                              DesktopLocalization localization, Services services);
    ~TranslationPreparationWindow();

    // Presents the window and starts the deadline and the install request (without one, the poll).
    void show();
    // The cancel button: stops the install request, whose end settles (without one: settles with a
    // cancellation at once); the waiting routine closes the window.
    void cancel();
    // The user closed the window: it leaves the screen and stops counting, and cancels as the
    // button does.
    void closedByUser();
    // Settles with a cancellation when nothing settled yet, stops the window's tasks (an install
    // under way is cancelled), takes the window off the screen and stops counting it. The user's
    // closing of the window does the same.
    void close();

    const TranslationPreparation& preparation() const noexcept { return preparation_; }
    // "startup.translation".
    std::string title() const;
    // The pair's names in their translation form: source, a space, U+2192, a space, target.
    std::string pairText() const;

private:
    TranslationPreparationWindow(std::string source, std::string target, DesktopLocalization localization,
                                 Services services);
    static TavikServices::Async<void> poll(std::weak_ptr<TranslationPreparationWindow> weak);
    static TavikServices::Async<void> expire(std::weak_ptr<TranslationPreparationWindow> weak);
    static TavikServices::Async<void> request(std::weak_ptr<TranslationPreparationWindow> weak);
    void settleError(std::exception_ptr error);
    void changeVisibility(int by);
    void takeOffScreen();
    // The package service will not stop the installation, which goes on.
    void cancelRefused();

    std::string source_;
    std::string target_;
    DesktopLocalization localization_;
    Services services_;
    TranslationPreparation preparation_;
    bool presenting_ = false;
    bool cancelling_ = false;
    std::unique_ptr<TranslationPreparationView> view_;
    TavikServices::TaskGroup tasks_;
    TavikServices::Task<void> request_;
    void stopRequest();
};

} // namespace TavikDesktop
