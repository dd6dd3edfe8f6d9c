// A start English → Catalan whose pair is missing, as a person meets it: the preparation window on
// an X server of its own, in both interface languages, while the pair's package is asked of the
// scripted package service on a message bus of the test's own through the real PackageKit port.
// The window's clock is virtual: the poll and the deadline move only when the test says so.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <csignal>
#include <cstdlib>

#include "common/WidgetText.hpp"
#include "DesktopTestSupport.hpp"
#include "EventLoopWait.hpp"
#include "run/StartupResources.hpp"
#include "run/TranslationPreparationWidget.hpp"
#include "speech/FakeSpeech.h"
#include "test_support/MessageBus.hpp"
#include "test_support/QtApplication.hpp"
#include "test_support/TestPackageService.hpp"
#include "translation/FakeSystemTranslator.h"
#include "XvfbServer.hpp"

namespace TavikDesktop {
namespace {

using namespace TavikServices;
using tavik::platform::TranslationPairStatus;
using tavik::test_support::MessageBus;
using tavik::test_support::TestPackageService;

// Runs the tests against a real X server and a real message bus, and skips them where either
// cannot be had.
struct TranslationPreparationOnX : ::testing::Test {
    static inline std::unique_ptr<testing::XvfbServer> x;

    // Done once for the suite, since a process holds one QApplication at a time and it connects to
    // its display when it is created.
    static void SetUpTestSuite() { x = testing::qtOnOwnXServer(); }
    // A skip in SetUp keeps the test body from running, so the tests may use x and start a bus
    // without checking again.
    void SetUp() override {
        if (!x) GTEST_SKIP() << "needs Xvfb, in a process of its own";
        if (!MessageBus::available()) GTEST_SKIP() << "no dbus-daemon";
    }
};

// The start, with the package service's script (none: nothing owns its name on the bus).
struct Start {
    // Members are destroyed in reverse order, so the task goes first and the bus last, after the
    // service that is connected to it.
    MessageBus bus;
    std::optional<TestPackageService> service;
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    // The package service port's deadlines.
    std::shared_ptr<tavik::platform::VirtualClock> packageClock = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<tavik::platform::FakeSystemTranslator> translator = tavik::platform::FakeSystemTranslator::make();
    std::shared_ptr<PreparationWindows> windows = std::make_shared<PreparationWindows>();
    Task<void> task;

    // Sets up a start in which the translation pair is the one thing missing, spawns it and turns
    // the loop once. The script decides how the package service will answer; without one, service
    // stays empty and must not be dereferenced.
    Start(std::optional<std::vector<std::string>> script, const DesktopLocalization& localization) {
        if (script) service.emplace(bus.address, *script);
        // The pair is supported but not installed, which is what sends the start to the package
        // service. The package name given next must match the one in the scripts, or Resolve would
        // not find it.
        translator->setStatus("en-US", "ca", TranslationPairStatus::supported);
        translator->setPackage("en-US", "ca", "apertium-eng-cat");
        auto speech = std::make_shared<tavik::platform::speech::FakeSpeechSystem>();
        // The speech assets count as installed, so they do not hold the start up.
        speech->statuses["en-US"] = tavik::platform::speech::AssetStatus::installed;
        auto services = StartupServices::over(speech, translator, main);
        services.window.clock = clock;
        services.packages = tavik::platform::PackageService::packageKit(bus.address, packageClock);
        // Built from the port assigned just above, so that assignment has to come first. The
        // translator is shared too: a status a test sets later is seen by the running
        // installation.
        services.window.install = packageInstallation(translator, services.packages);
        services.window.present = &TranslationPreparationWidget::present;
        services.window.windows = windows;
        TavikSession::SessionConfiguration configuration;
        configuration.source = TavikServices::CaptureSourceKind::system;
        configuration.locale = "en-US";
        configuration.candidates = {};
        configuration.translation = TavikServices::TranslationService::system;
        configuration.target = "ca";
        // All services are in place before the spawn, because the turn that follows already lets
        // the task use them. The stage callback is empty, as these tests judge the start by its
        // window and outcome.
        task = spawn(main, prepareStartupResources(configuration, localization, [](StartupStage) {}, services));
        turn();
    }
    // Cancels and then turns the loop, so the task can unwind while the bus and service still
    // exist. This also covers a test that left early on a failed assertion; its window could
    // otherwise be found by the next Start in the same process.
    ~Start() {
        task.cancel();
        turn();
    }

    void turn() { support::drain(*main); }
    // Turns the loops until `done`: the package service answers from its own process.
    bool waitFor(const std::function<bool()>& done) { return support::waitFor(*main, done); }
    // Moves the window's clock alone. The package port's deadlines stand still until a test
    // advances packageClock itself.
    void advance(std::chrono::milliseconds by) {
        clock->advance(by);
        turn();
    }
    // Searches the whole application's top-level widgets, not just those of this start, hence
    // static. Hidden windows are passed over, so null means that no preparation window is on
    // screen.
    static TranslationPreparationWidget* window() {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* found = dynamic_cast<TranslationPreparationWidget*>(widget); found && found->isVisible()) return found;
        return nullptr;
    }
    std::string outcome() const { return support::resourcesOutcome(task); }
};

// The service knows the package but holds the install open until a signal answers it or a cancel
// arrives, which gives a test time to act on the window.
const std::vector<std::string> holding = {"--package", "apertium-eng-cat", "--install", "hold"};

TEST_F(TranslationPreparationOnX, TheWindowShowsThePairWhileTheUserIsAskedAndItsCancelAnswersAClick) {
    for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        SCOPED_TRACE(localization.identifier);
        Start start(holding, localization);
        ASSERT_TRUE(start.service->started()) << start.service->failure();
        // The two requests have transactions of their own: Resolve runs on /1 and the install on
        // /2, so the later Cancel must name /2 as well. Both conditions are needed, since the
        // window and the request come from different processes' progress.
        ASSERT_TRUE(start.waitFor([&] { return start.window() && start.service->received("InstallPackages /2"); }));
        auto* window = start.window();
        EXPECT_EQ(start.windows->visibleCount(), 1);
        EXPECT_EQ(window->windowTitle(), localizedQtText("startup.translation", localization));
        EXPECT_EQ(window->width(), TranslationPreparationWidget::windowWidth);
        // The width is exact but the height is a minimum, so the window may grow for text that
        // needs more room.
        EXPECT_GE(window->height(), TranslationPreparationWidget::windowHeight);
        EXPECT_EQ(window->progress()->minimum(), window->progress()->maximum()) << "a busy indicator";
        EXPECT_EQ(window->titleLabel()->text(), localizedQtText("startup.translation", localization));
        EXPECT_EQ(window->pairLabel()->text(), qtText(languageDisplayName("en-US", true, localization) + " \u2192 " +
                                                      languageDisplayName("ca", true, localization)));
        EXPECT_EQ(window->cancelButton()->text(), localizedQtText("action.cancel", localization));
        for (QWidget* part : std::initializer_list<QWidget*>{window->progress(), window->titleLabel(), window->pairLabel(),
                                                             window->cancelButton()}) {
            EXPECT_TRUE(part->isVisible());
            // The part's rectangle is mapped into window coordinates before the comparison, so a
            // label or button pushed past the edge by either language's text fails here.
            EXPECT_TRUE(window->rect().contains(QRect(part->mapTo(window, QPoint(0, 0)), part->size())))
                << part->metaObject()->className();
        }
        // A person's click where the button is drawn ends the start as cancelled and cancels the transaction.
        const QPoint centre = window->cancelButton()->mapToGlobal(window->cancelButton()->rect().center());
        ASSERT_TRUE(x->xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 1"));
        // Waits for both: the task can end here before the service, in its own process, has noted
        // the Cancel.
        ASSERT_TRUE(start.waitFor([&] { return start.task.isDone() && start.service->received("Cancel /2"); }));
        EXPECT_EQ(start.outcome(), "cancelled");
        EXPECT_FALSE(start.window());
        EXPECT_EQ(start.windows->visibleCount(), 0);
    }
}

TEST_F(TranslationPreparationOnX, EscapeCancelsAsTheButtonDoes) {
    Start start(holding, DesktopLocalization::english());
    ASSERT_TRUE(start.service->started()) << start.service->failure();
    ASSERT_TRUE(start.waitFor([&] { return start.window() && start.service->received("InstallPackages /2"); }));
    // The key goes to the window itself and not to the button, so cancelling by Escape does not
    // depend on which part has the focus.
    QTest::keyClick(start.window(), Qt::Key_Escape);
    ASSERT_TRUE(start.waitFor([&] { return start.task.isDone() && start.service->received("Cancel /2"); }));
    EXPECT_EQ(start.outcome(), "cancelled");
    EXPECT_FALSE(start.window());
}

// A cancel that PackageKit refuses (the back end is past the point of stopping): the window says
// that the installation goes on, the Cancel no longer answers, and the start stays cancelled when
// the package is installed after all.
TEST_F(TranslationPreparationOnX, ARefusedCancelSaysTheInstallationGoesOn) {
    for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
        SCOPED_TRACE(localization.identifier);
        Start start(std::vector<std::string>{"--package", "apertium-eng-cat", "--install", "hold", "--cancel", "refuse"},
                    localization);
        ASSERT_TRUE(start.service->started()) << start.service->failure();
        ASSERT_TRUE(start.waitFor([&] { return start.window() && start.service->received("InstallPackages /2"); }));
        auto* window = start.window();
        EXPECT_FALSE(window->cancellingLabel()->isVisible());
        QTest::mouseClick(window->cancelButton(), Qt::LeftButton);
        const QString goesOn = localizedQtText("error.install_cancel_refused", localization);
        // The refusal has to come back over the bus, so the text is waited for before the label's
        // place and the button's state are checked.
        ASSERT_TRUE(start.waitFor([&] { return window->cancellingLabel()->text() == goesOn; }))
            << window->cancellingLabel()->text().toStdString();
        EXPECT_TRUE(window->cancellingLabel()->isVisible());
        EXPECT_TRUE(window->rect().contains(QRect(window->cancellingLabel()->mapTo(window, QPoint(0, 0)),
                                                  window->cancellingLabel()->size())));
        EXPECT_FALSE(window->cancelButton()->isEnabled());
        // Asking to cancel does not end the start by itself; with the cancel refused, it goes on
        // waiting for the transaction.
        EXPECT_EQ(start.outcome(), "running");
        // The user approves after all; the pair arrives with the package.
        start.translator->setStatus("en-US", "ca", TranslationPairStatus::installed);
        // The pair is marked installed before the signal, so it is already there when the service
        // reports success. The cancelled outcome can then come only from the user's earlier
        // choice, not from a missing pair.
        start.service->signal(SIGUSR2);
        ASSERT_TRUE(start.waitFor([&] { return start.task.isDone(); }));
        EXPECT_EQ(start.outcome(), "cancelled");
        EXPECT_FALSE(start.window());
    }
}

// Takes the start through the ways it can end without the user cancelling in the window. A row
// gives the service's script, what the test does after the install is asked for, and the outcome
// expected.
TEST_F(TranslationPreparationOnX, ThePackageServicesAnswerOrTheDeadlineEndsTheStart) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> script;
        bool pairAppears;  // the pair's files appear once the install is asked for
        int answer;        // then the held install is answered: SIGUSR2 approves, SIGUSR1 refuses; 0: not
        std::chrono::seconds wait; // on the window's clock, once the install was asked for
        std::string outcome;
        // True where the start ends while the install is still held, so the open transaction has
        // to be cancelled with it.
        bool cancelsTheTransaction;
    };
    using Options = std::vector<std::string>;
    // Take the second row: the install is asked for, the pair turns up, one second passes and the
    // start is still running. SIGUSR1 then refuses, and the start ends as
    // translation_download_required, because the pair's presence does not outweigh the package
    // service's answer. Rows with answer 0 and a zero wait need nothing from the test beyond
    // turning the loop, as their script brings the end by itself or there is no service at all.
    const std::vector<Case> cases = {
        {"approved: the pair appears", holding, true, SIGUSR2, std::chrono::seconds(1), "done", false},
        {"the pair appears, then the user declines", holding, true, SIGUSR1, std::chrono::seconds(1),
         "translation:translation_download_required", false},
        {"declined", Options{"--package", "apertium-eng-cat", "--install", "refuse"}, false, 0, std::chrono::seconds(0),
         "translation:translation_download_required", false},
        {"no such package", Options{}, false, 0, std::chrono::seconds(0), "translation:translation_package_not_found", false},
        {"Resolve fails", Options{"--package", "apertium-eng-cat", "--resolve-error", "no-cache"}, false, 0,
         std::chrono::seconds(0), "translation:translation_install_failed", false},
        {"the package fails to configure after the user approved",
         Options{"--package", "apertium-eng-cat", "--install", "configure-failure"}, false, 0, std::chrono::seconds(0),
         "translation:translation_install_failed", false},
        {"installed, but the pair does not appear", Options{"--package", "apertium-eng-cat", "--install", "approve"}, false, 0,
         std::chrono::seconds(0), "translation:translation_pair_unusable", false},
        {"already installed, and still no pair", Options{"--installed", "apertium-eng-cat"}, false, 0,
         std::chrono::seconds(0), "translation:translation_pair_unusable", false},
        {"the service does not answer", Options{"--package", "apertium-eng-cat", "--silent", "Resolve"}, false, 0,
         std::chrono::seconds(0), "translation:translation_install_stopped", false},
        {"no package service", std::nullopt, false, 0, std::chrono::seconds(0), "translation:translation_package_required",
         false},
        {"not decided in 900 s", holding, false, 0, std::chrono::seconds(900), "translation:translation_download_timeout", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start start(c.script, DesktopLocalization::english());
        if (c.script) {
            ASSERT_TRUE(start.waitFor([&] { return start.service->received("Resolve /1"); }));
            // These rows act on an install in progress. Moving the clock 900 s before the request
            // was out could end the start with no transaction to cancel.
            if (c.pairAppears || c.cancelsTheTransaction) {
                ASSERT_TRUE(start.waitFor([&] { return start.service->received("InstallPackages /2"); }));
            }
        }
        if (c.pairAppears) {
            // The package is unpacked: its mode is there before the package manager has finished.
            start.translator->setStatus("en-US", "ca", TranslationPairStatus::installed);
            // One second on the window's clock gives its poll a chance to see the pair. The start
            // must still be running, since it waits for the package manager to finish.
            start.advance(c.wait);
            EXPECT_EQ(start.outcome(), "running");
        }
        // Either the held install is answered by signal or the window's clock moves: by 900 s in
        // the last row, which reaches the deadline, and by zero in the others, which is just a
        // turn.
        if (c.answer) start.service->signal(c.answer);
        else start.advance(c.wait);
        // A call the service leaves unanswered is overdue on the port's clock.
        if (c.script && std::find(c.script->begin(), c.script->end(), "--silent") != c.script->end()) {
            // The call must be out before the clock moves, because its deadline is counted from
            // the time it was made.
            ASSERT_TRUE(start.waitFor([&] { return start.service->received("Resolve /1"); }));
            start.packageClock->advance(tavik::platform::PackageService::answerDeadline);
        }
        ASSERT_TRUE(start.waitFor([&] { return start.task.isDone(); })) << start.outcome();
        EXPECT_EQ(start.outcome(), c.outcome);
        if (c.cancelsTheTransaction) {
            // The Cancel may reach the service after the task has ended, so it is waited for
            // instead of read at once.
            EXPECT_TRUE(start.waitFor([&] { return start.service->received("Cancel /2"); }));
        }
        // Whatever the outcome, the window must be gone from the screen and from the count of
        // visible windows.
        EXPECT_FALSE(start.window());
        EXPECT_EQ(start.windows->visibleCount(), 0);
    }
}

} // namespace
} // namespace TavikDesktop
