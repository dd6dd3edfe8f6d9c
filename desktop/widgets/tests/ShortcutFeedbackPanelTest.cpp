/*
 * Drives the shortcut feedback and its window together and checks what a person would see: when
 * the panel appears and leaves, where it sits, and how it passes from one message to the next. A
 * test begins or finishes messages on the fixture's feedback and reads the window's state back.
 * Two kinds of time are in play. The feedback's delays follow a virtual clock that the tests move
 * with advance(), while fades and width changes run on the Qt loop in real time, so the tests pump
 * events for those within a bound.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QVariantAnimation>

#include "shortcuts/ShortcutFeedbackPanel.hpp"
#include "test_support/QtApplication.hpp"
#include "clock/Clock.h"
#include "clock/MainThread.h"

namespace TavikDesktop {
namespace {

using Style = ShortcutFeedback::Message::Style;

// The feedback's timers on a virtual clock and a manual loop; the panel on the Qt loop.
struct PanelFixture {
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    // Members are initialised in the order they are declared, so main and clock have to stand
    // above the feedback whose scheduler is built from them.
    std::shared_ptr<ShortcutFeedback> feedback = ShortcutFeedback::make(ShortcutFeedback::scheduler(main, clock));
    bool reduceMotion = true;
    std::shared_ptr<ShortcutFeedbackWindow> window;

    // The Qt application must exist before the window is made. The callback holds this fixture's
    // address and reads reduceMotion when called, so a test may switch it later, but the fixture
    // must not be copied or moved.
    PanelFixture() {
        tavik::test_support::ensureQtApplication();
        window = ShortcutFeedbackWindow::make(feedback, [this] { return reduceMotion; });
    }
    // The order matters: the clock makes timers due, the manual loop runs them, and only then can
    // Qt handle what they posted to the panel.
    void advance(int milliseconds) {
        clock->advance(std::chrono::milliseconds(milliseconds));
        main->runUntilIdle();
        QCoreApplication::processEvents();
    }
    bool visible() const { return window->panel() && window->panel()->isVisible(); }
};

TEST(ShortcutFeedbackPanel, ProgressAppearsAfterHalfASecondAndResultsLeaveAfterTheirDelay) {
    for (const auto& [style, shown] : {std::pair{Style::enabled, 2000}, std::pair{Style::failure, 4000}}) {
        PanelFixture f;
        const auto token = f.feedback->begin({"Starting", "", Style::progress});
        f.advance(499);
        EXPECT_FALSE(f.visible());
        f.advance(1);
        ASSERT_TRUE(f.visible());
        // Begun at 0 and shown at 500 ms, the result also arrives at 500, so the enabled style
        // leaves at 2500 and the failure style at 4500.
        f.feedback->finish({"Done", "", style}, token);
        f.advance(shown - 1);
        EXPECT_TRUE(f.visible()) << shown;
        f.advance(1);
        EXPECT_FALSE(f.visible()) << shown;
    }
}

TEST(ShortcutFeedbackPanel, AFloatingClickThroughPanelAtTheTopOfThePointersScreen) {
    PanelFixture f;
    f.window->capturePointerScreen();
    // A result finished without a begin shows at once: no clock is moved before the check.
    f.feedback->finish({"Captions", "Original only", Style::information}, f.feedback->token());
    ASSERT_TRUE(f.visible());
    auto* panel = f.window->panel();
    const auto flags = panel->windowFlags();
    for (auto flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowTransparentForInput,
                      Qt::WindowDoesNotAcceptFocus})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    // Qt::Tool is a value of several bits inside the type mask, so the whole type is compared
    // instead of testing one flag.
    EXPECT_EQ(panel->windowType(), Qt::Tool);
    EXPECT_EQ(panel->size(), QSize(344, 72));
    const auto screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel->x(), screen.x() + (screen.width() - 344) / 2);
    EXPECT_EQ(panel->y(), screen.top() + 16);
    EXPECT_FALSE(panel->hasFocus());
    EXPECT_EQ(f.window->announcement(), QStringLiteral("Captions. Original only"));
}

TEST(ShortcutFeedbackPanel, ANewMessageInTheSameTurnKeepsThePanelAndTheSameOneIsNotAnnouncedAgain) {
    PanelFixture f;
    f.feedback->finish({"Translation on", "", Style::enabled}, f.feedback->token());
    const auto first = f.window->visibilityToken();
    f.feedback->reset(); // empties the message; the hide waits for the next turn
    f.feedback->finish({"Translation on", "", Style::enabled}, f.feedback->token());
    // Runs the turn the hide was waiting for; a panel still visible afterwards means the second
    // message overtook it.
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.visible());
    EXPECT_EQ(f.window->visibilityToken(), first + 2);
    EXPECT_EQ(f.window->announcement(), QStringLiteral("Translation on"));

    // With motion allowed, a message during the fade-out brings the panel back for good.
    f.reduceMotion = false;
    f.feedback->reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.window->hiding());
    f.feedback->finish({"Translation off", "", Style::disabled}, f.feedback->token());
    EXPECT_FALSE(f.window->hiding());
    // At most 50 rounds of up to 20 ms each, so a panel that stays faded cannot hang the test.
    for (int i = 0; i < 50 && f.window->panel()->windowOpacity() < 1; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(f.visible());
    EXPECT_EQ(f.window->announcement(), QStringLiteral("Translation off"));
}

TEST(ShortcutFeedbackPanel, TheCapsuleFollowsANewMessagesWidthOverAQuarterSecondUnlessMotionIsReduced) {
    for (bool reduce : {false, true}) {
        SCOPED_TRACE(reduce);
        PanelFixture f;
        f.reduceMotion = reduce;
        f.feedback->finish({"On", "", Style::enabled}, f.feedback->token());
        ASSERT_TRUE(f.visible());
        const double narrow = f.window->capsuleWidth();
        EXPECT_EQ(narrow, f.window->messageCapsuleWidth());
        f.feedback->finish({"Translation on", "English to Simplified Chinese", Style::enabled}, f.feedback->token());
        const double wide = f.window->messageCapsuleWidth();
        ASSERT_GT(wide, narrow);
        if (reduce) {
            EXPECT_EQ(f.window->capsuleWidth(), wide);
            EXPECT_FALSE(f.window->widthAnimation());
            continue;
        }
        // The change starts from the old width and eases in and out to the new one.
        EXPECT_EQ(f.window->capsuleWidth(), narrow);
        // Use this pointer only before events are pumped: the loop below ends when
        // widthAnimation() turns null.
        const auto* animation = f.window->widthAnimation();
        ASSERT_TRUE(animation);
        EXPECT_EQ(animation->duration(), 240);
        EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::InOutCubic);
        EXPECT_EQ(animation->endValue().toDouble(), wide);
        QElapsedTimer waited;
        waited.start();
        while (f.window->widthAnimation() && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(f.window->capsuleWidth(), wide);
    }
}

} // namespace
} // namespace TavikDesktop
