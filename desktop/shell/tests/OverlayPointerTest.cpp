/*
 * Checks the overlay's pointer handling at two levels. The first tests call the pure functions for
 * drag frames, edge bands and cursor shapes with tables of numbers. The SelectionTest cases run a
 * whole Desktop over FakeDesktopModel, with a main loop, clock and settings store that the test
 * advances by hand, and follow text selections, hover, drags and keyboard focus. What the desktop
 * tells the application is collected in Reports.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>

#include <QWindow>

#include "desktop/Desktop.hpp"
#include "FakeDesktopModel.hpp"
#include "test_support/QtApplication.hpp"

using namespace TavikDesktop;

namespace {

// Frames are y-up with the origin at the bottom left, so a positive dy raises an edge. A resize
// holds the opposite edge still: the frame's top is at 100 + 120 = 220, and dragging the bottom up
// by 100 would leave 20, so the height stops at 74 and y becomes 220 - 74 = 146. The screen limits
// resizes only; a move may end at x -50.
TEST(OverlayDragTest, MovesFollowThePointerAndResizesKeepTheMinimumAndTheScreen) {
    const ScreenRect screen{0, 0, 1000, 800};
    const ScreenRect frame{100, 100, 400, 120};
    const OverlaySize minimum{200, 74};
    struct Case {
        const char* name;
        std::uint32_t edges;
        double dx, dy;
        ScreenRect expected;
    };
    const Case cases[] = {
        {"move, even off screen", 0, -150, 30, {-50, 130, 400, 120}},
        {"left edge right, stops at the minimum width", edgeLeft, 350, 0, {300, 100, 200, 120}},
        {"left edge left, stops at the screen", edgeLeft, -500, 0, {0, 100, 500, 120}},
        {"right edge right", edgeRight, 50, 0, {100, 100, 450, 120}},
        {"top edge up, stops at the top of the screen", edgeTop, 0, 1000, {100, 100, 400, 700}},
        {"bottom edge up, stops at the minimum height", edgeBottom, 0, 100, {100, 146, 400, 74}},
        {"bottom edge down, stops at the screen", edgeBottom, 0, -500, {100, 0, 400, 220}},
        {"corner", edgeRight | edgeTop, 20, 10, {100, 100, 420, 130}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dragFrame(OverlayDrag{c.edges, 0, 0, frame, screen}, c.dx, c.dy, minimum), c.expected);
    }
}

// View coordinates are y-down, unlike the frames above: y 97 of 100 is in the bottom band. The
// band excludes its inner limit, so 5 is inside and 6 is not, and a point outside the view, such
// as x -1, has no edges.
TEST(OverlayDragTest, EdgesAreTheSixPointBandsOfTheView) {
    EXPECT_EQ(overlayEdges(3, 50, 400, 100), edgeLeft);
    EXPECT_EQ(overlayEdges(396, 97, 400, 100), edgeRight | edgeBottom);
    EXPECT_EQ(overlayEdges(5, 5, 400, 100), edgeLeft | edgeTop);
    EXPECT_EQ(overlayEdges(6, 6, 400, 100), 0u);
    EXPECT_EQ(overlayEdges(200, 50, 400, 100), 0u);
    EXPECT_EQ(overlayEdges(-1, 50, 400, 100), 0u);
}

// A drag in progress decides the shape whatever lies under the pointer: edgeTop gives the vertical
// shape in mid view, and 0, a move, keeps the drag shape even outside the view. No value for drag
// means no drag, which differs from 0. A pressed selection (phase 1) likewise keeps the text shape
// over empty caption. The points (5, 5) and (398, 95) lie at opposite ends of one diagonal and
// share a shape.
TEST(OverlayCursorTest, TheShapeFollowsWhatLiesUnderThePointer) {
    struct Case {
        const char* name;
        bool accepts;
        std::optional<std::uint32_t> drag;
        std::uint32_t phase;
        QPointF point;
        std::optional<OverlayCursor> expected;
    };
    const Case cases[] = {
        {"not taking the mouse", false, std::nullopt, 0, {200, 50}, std::nullopt},
        {"outside the view", true, std::nullopt, 0, {500, 50}, std::nullopt},
        {"close control", true, std::nullopt, 0, {380, 10}, OverlayCursor::close},
        {"top left corner", true, std::nullopt, 0, {5, 5}, OverlayCursor::downDiagonal},
        {"top right corner", true, std::nullopt, 0, {398, 95}, OverlayCursor::downDiagonal},
        {"left edge", true, std::nullopt, 0, {2, 50}, OverlayCursor::horizontal},
        {"caption text", true, std::nullopt, 0, {50, 50}, OverlayCursor::text},
        {"empty caption area", true, std::nullopt, 0, {200, 50}, OverlayCursor::drag},
        {"selection pressed, anywhere", true, std::nullopt, 1, {200, 50}, OverlayCursor::text},
        {"resizing the top edge", true, edgeTop, 0, {200, 50}, OverlayCursor::vertical},
        {"moving", true, 0u, 0, {500, 500}, OverlayCursor::drag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CursorInput input{c.accepts, c.drag, c.phase, c.point, QSizeF(400, 100), {QRectF(20, 30, 100, 40)}};
        EXPECT_EQ(overlayCursor(input), c.expected);
    }
}

// The callbacks are static functions without a context argument, so the reports go to a static
// list. It outlives each test, which is why SetUp clears it.
struct Reports {
    static inline std::vector<std::tuple<std::uint64_t, std::uint32_t, double, double>> calls;
    static void selection(std::uint64_t session, std::uint32_t kind, double x, double y) { calls.emplace_back(session, kind, x, y); }
    static std::int32_t message(const std::uint8_t*, std::intptr_t) { return 1; }
};

class SelectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tavik::test_support::ensureQtApplication(); }
    void SetUp() override {
        Reports::calls.clear();
        // Written straight to the fields before the desktop is attached, so no notification is
        // needed. The 7 is the revision the tests pass as current; any other number stands for a
        // stale report.
        model->overlayVisible_ = true;
        model->visibilityRevision_ = 7;
        window.resize(400, 100);
        desktop->attach(&window);
        desktop->bootstrap(Reports::message, Reports::selection);
    }
    std::shared_ptr<FakeDesktopModel> model = std::make_shared<FakeDesktopModel>();
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<tavik::platform::MemorySettingsStore> store = std::make_shared<tavik::platform::MemorySettingsStore>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>(model, main, store, clock);
    QWindow window;

    // The pointer over a caption the application reported.
    void pointAtCaption() {
        // One rectangle serves as both caption and text, x 10 to 110 and y 10 to 40, with the
        // cursor inside it at (20, 20).
        const float caption[4] = {10, 10, 100, 30};
        QCursor::setPos(window.mapToGlobal(QPoint(20, 20)));
        desktop->hitRegions(caption, 1, caption, 1, 7);
    }
    using Call = std::tuple<std::uint64_t, std::uint32_t, double, double>;
};

// The steps share one desktop, so each starts from the state the previous one left. Kind 1 begins
// a session, 2 reports a range, 3 ends it from the keyboard and 0 ends it from the application.
// Phase 1 is pressed, 2 has a range, 0 is none. The id survives the end of its session, which is
// how the later begin with 3 is recognised as older than 5. Ending with kind 0 works even with
// revision 0.
TEST_F(SelectionTest, SessionsMoveThroughTheirPhasesAndStaleReportsAreIgnored) {
    struct Step {
        const char* name;
        std::uint32_t kind;
        std::uint64_t session;
        std::uint64_t revision;
        std::uint64_t id;
        std::uint32_t phase;
    };
    const Step steps[] = {
        {"begin", 1, 5, 7, 5, 1},
        {"a second begin with the same number", 1, 5, 7, 5, 1},
        {"a range for an older session", 2, 4, 7, 5, 1},
        {"a range with a stale revision", 2, 5, 6, 5, 1},
        {"a range", 2, 5, 7, 5, 2},
        {"the same range again", 2, 5, 7, 5, 2},
        {"an unknown kind", 9, 5, 7, 5, 2},
        {"ended from the keyboard", 3, 5, 7, 5, 0},
        {"a begin with a smaller number", 1, 3, 7, 5, 0},
        {"a new begin", 1, 6, 7, 6, 1},
        {"ended by the application", 0, 6, 0, 6, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        desktop->selection(step.kind, step.session, step.revision);
        EXPECT_EQ(desktop->pointer().selectionId(), step.id);
        EXPECT_EQ(desktop->pointer().selectionPhase(), step.phase);
    }
    EXPECT_TRUE(Reports::calls.empty()) << "the application ended its own sessions";
}

TEST_F(SelectionTest, TheReleaseIsReportedOnceAndTheDesktopEndsTheSessionOnANewRevision) {
    desktop->selection(1, 3, 7);
    // The release moves the session from phase 1 to 2 and returns false, since no overlay drag
    // took it. The second release finds phase 2 and reports nothing.
    EXPECT_FALSE(desktop->pointer().pointerReleased(QPointF(12.5, 30)));
    desktop->pointer().pointerReleased(QPointF(20, 30));
    ASSERT_EQ(Reports::calls.size(), 1u);
    EXPECT_EQ(Reports::calls[0], std::make_tuple(std::uint64_t(3), std::uint32_t(1), 12.5, 30.0));
    EXPECT_EQ(desktop->pointer().selectionPhase(), 2u);

    // The new revision is noticed only through the change that follows. The desktop then ends the
    // session itself and reports kind 0, with zeros for the position.
    model->visibilityRevision_ = 8;
    model->change(DesktopModelPort::Change::immediate);
    ASSERT_EQ(Reports::calls.size(), 2u);
    EXPECT_EQ(Reports::calls[1], std::make_tuple(std::uint64_t(3), std::uint32_t(0), 0.0, 0.0));
    EXPECT_EQ(desktop->pointer().selectionPhase(), 0u);
}

TEST_F(SelectionTest, InPassThroughModeOnlyAltOverACaptionExpandsAndAnEndedInteractionWaitsForItsRelease) {
    // The probe reads this variable by reference, so assigning it plays the part of pressing or
    // releasing Alt.
    bool alt = false;
    desktop->pointer().setAltProbe([&] { return alt; });
    model->preferences_.appearance.mousePassthrough = true;
    pointAtCaption();
    EXPECT_FALSE(desktop->pointer().hovered()) << "without Alt the mouse passes through";
    desktop->selection(1, 4, 7);
    EXPECT_EQ(Reports::calls, std::vector<Call>{Call(4, 0, 0, 0)}) << "a selection begun meanwhile is refused";
    EXPECT_EQ(desktop->pointer().selectionPhase(), 0u);

    alt = true;
    // The new Alt state takes effect when the hover is evaluated again.
    desktop->pointer().updateHover(true);
    EXPECT_TRUE(desktop->pointer().hovered());
    EXPECT_TRUE(model->lifetime_.browsing) << "hovered, the overlay shows the history";
    desktop->selection(1, 5, 7);
    EXPECT_EQ(desktop->pointer().selectionPhase(), 1u);
    EXPECT_TRUE(model->selectingText);

    // Ended from the keyboard: collapsed until Alt has been let go.
    desktop->selection(3, 5, 7);
    EXPECT_FALSE(desktop->pointer().hovered());
    EXPECT_FALSE(model->lifetime_.browsing);
    EXPECT_FALSE(model->selectingText);
    // Alt is still held here, so the overlay has to stay collapsed.
    desktop->pointer().updateHover(true);
    EXPECT_FALSE(desktop->pointer().hovered());
    alt = false;
    // This evaluation has to run while Alt is up: it is how the release is seen. Without it the
    // next press would look like the same one still held.
    desktop->pointer().updateHover(true);
    alt = true;
    desktop->pointer().updateHover(true);
    EXPECT_TRUE(desktop->pointer().hovered());

    // A click elsewhere collapses it the same way.
    desktop->pointer().dismissForOutsideClick();
    EXPECT_FALSE(desktop->pointer().hovered());
    desktop->pointer().updateHover(true);
    EXPECT_FALSE(desktop->pointer().hovered());
}

// The press at (200, 50) is outside the reported text and away from the edges, so it starts a
// move.
TEST_F(SelectionTest, SwitchingPassThroughOnEndsADragAndSavesThePosition) {
    desktop->pointer().setAltProbe([] { return false; });
    pointAtCaption();
    ASSERT_TRUE(desktop->pointer().hovered()) << "without pass-through no gesture is needed";
    ASSERT_TRUE(desktop->pointer().pointerPressed(QPointF(200, 50), window.mapToGlobal(QPointF(200, 50))));
    ASSERT_TRUE(desktop->pointer().dragging());
    model->preferences_.appearance.mousePassthrough = true;
    model->change(DesktopModelPort::Change::immediate);
    EXPECT_FALSE(desktop->pointer().dragging());
    EXPECT_FALSE(desktop->pointer().hovered());
    // Nothing is stored at the moment the drag is cut short: the save is delayed. It takes both
    // the clock reaching 0.15 s and a run of the main loop before the position appears in the
    // store.
    EXPECT_FALSE(store->data("subtitle.position.v1"));
    clock->advanceTo(tavik::platform::Instant::fromSeconds(0.15));
    main->runUntilIdle();
    EXPECT_TRUE(store->data("subtitle.position.v1"));
}

// With pass-through off, an outside click ends the selection but leaves the hover, unlike the Alt
// case above, where it also collapses the overlay.
TEST_F(SelectionTest, AClickElsewhereEndsTheSelectionAndTellsTheApplication) {
    desktop->pointer().setAltProbe([] { return false; });
    pointAtCaption();
    desktop->selection(1, 8, 7);
    desktop->pointer().dismissForOutsideClick();
    EXPECT_EQ(desktop->pointer().selectionPhase(), 0u);
    EXPECT_EQ(Reports::calls, std::vector<Call>{Call(8, 0, 0, 0)});
    EXPECT_TRUE(desktop->pointer().hovered()) << "without pass-through the hover stays";
}

// Two queues are involved: main->runUntilIdle() runs what the desktop posted, and processEvents()
// lets Qt deliver the resulting focus changes. Both are needed, in that order, before
// focusWindow() shows the outcome.
TEST_F(SelectionTest, ASelectionLendsTheOverlayTheKeyboardAndGivesItBackToTheWindowThatHadIt) {
    QWindow settings;
    settings.resize(200, 200);
    settings.show();
    // Another window must own the keyboard first, or there would be nothing to hand it back to.
    settings.requestActivate();
    QCoreApplication::processEvents();
    ASSERT_EQ(QGuiApplication::focusWindow(), &settings);
    ASSERT_TRUE(window.isVisible());

    desktop->selection(1, 5, 7);
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::focusWindow(), &settings) << "taken on the next turn of the main loop";
    main->runUntilIdle();
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::focusWindow(), &window);

    // Losing the keyboard while the button is pressed counts as the release.
    QCursor::setPos(window.mapToGlobal(QPoint(30, 40)));
    settings.requestActivate();
    QCoreApplication::processEvents();
    EXPECT_EQ(Reports::calls, std::vector<Call>{Call(5, 1, 30, 40)});
    EXPECT_EQ(desktop->pointer().selectionPhase(), 2u);
    // The overlay takes the keyboard again so that ending the session has something to return.
    window.requestActivate();
    QCoreApplication::processEvents();

    desktop->selection(0, 5, 7);
    main->runUntilIdle();
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::focusWindow(), &settings);
    EXPECT_TRUE(window.flags() & Qt::WindowDoesNotAcceptFocus);

    // A begin that ends before its turn leaves the keyboard where it is.
    desktop->selection(1, 6, 7);
    desktop->selection(0, 6, 7);
    main->runUntilIdle();
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::focusWindow(), &settings);
}

} // namespace
