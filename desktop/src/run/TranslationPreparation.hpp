#pragma once

// The preparation of one translation language pair that the system translator supports but has
// not installed, without its window: it asks the system to install the pair, polls the pair's
// availability every 0.5 s and gives up after 900 s. Whichever of the user's cancel, the window's
// close, the poll, the deadline and the install request settles first decides the one outcome:
// true when the pair became installed, else an error (TaskCancelled when cancelled or closed).
// While presented, the window is counted in a process-wide count whose changes are announced.
// Main thread only.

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
#include "translation/SystemTranslator.h"

namespace TavikDesktop {

// Asks the system to install a pair. On Linux the system translator cannot install one: the pair
// comes with a package, which this names in its error "translation_package_required".
using InstallTranslationPair = std::function<TavikServices::Async<void>(std::string source, std::string target)>;
InstallTranslationPair packageInstallation(std::shared_ptr<tavik::platform::SystemTranslator> translator);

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
    };

    // Presented windows in this process; an observer is told of every change of the count until
    // it is removed by the id it was given.
    static int visibleCount();
    static std::uint64_t observeVisibility(std::function<void(int)> observer);
    static void removeVisibilityObserver(std::uint64_t id);

    static std::shared_ptr<TranslationPreparationWindow> make(std::string source, std::string target,
                                                              DesktopLocalization localization, Services services);
    ~TranslationPreparationWindow();

    // Presents the window and starts the poll, the deadline and the install request.
    void show();
    // The cancel button: settles with a cancellation; the waiting routine closes the window.
    void cancel();
    // Settles with a cancellation when nothing settled yet and stops counting the window.
    void close();

    const TranslationPreparation& preparation() const noexcept { return preparation_; }
    // "startup.translation".
    std::string title() const;
    // The pair's names: source, a space, U+2192, a space, target.
    std::string pairText() const;

private:
    TranslationPreparationWindow(std::string source, std::string target, DesktopLocalization localization,
                                 Services services);
    static TavikServices::Async<void> poll(std::weak_ptr<TranslationPreparationWindow> weak);
    static TavikServices::Async<void> expire(std::weak_ptr<TranslationPreparationWindow> weak);
    static TavikServices::Async<void> request(std::weak_ptr<TranslationPreparationWindow> weak);
    void settleError(std::exception_ptr error);

    std::string source_;
    std::string target_;
    DesktopLocalization localization_;
    Services services_;
    TranslationPreparation preparation_;
    bool presenting_ = false;
    TavikServices::TaskGroup tasks_;
};

} // namespace TavikDesktop
