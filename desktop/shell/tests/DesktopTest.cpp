/*
 * Runs a real Desktop against a fake model, a manual main loop, a virtual clock and a memory
 * store, and checks what it sends to the application and does to the overlay window. A test alters
 * the model's fields and then calls change, which makes the desktop read them and publish JSON to
 * the recording callback. Deferred work waits until the main loop is run, and timed work until the
 * clock is advanced as well. Fixtures build on each other: a bare desktop, one with a shown
 * overlay, and one whose start-up message already carried a caption. The last tests check the
 * position record and the size arithmetic directly.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <nlohmann/json.hpp>

#include <QPalette>
#include <QScreen>
#include <QWindow>
#include <cmath>
#include <functional>
#include <limits>

#include "CaptionTestSupport.hpp"
#include "desktop/Desktop.hpp"
#include "settings/CaptionPreviewLink.hpp"
#include "overlay/SavedPosition.hpp"
#include "FakeDesktopModel.hpp"
#include "test_support/QtApplication.hpp"
#include "test_support/TemporaryFolder.hpp"

#include <sys/stat.h>
#include <filesystem>

using namespace TavikDesktop;

namespace {

// The messages the application received, and its answers.
struct Application {
    // Static because the desktop takes plain function pointers, which leaves no place for an
    // object. The contents would last from one test to the next, so SetUp clears both lists.
    static inline std::vector<nlohmann::json> messages;
    static inline std::vector<std::int32_t> answers; // consumed first; 1 once empty

    // An answer of 0 refuses a message and 1 accepts it. Queued answers are used from the front,
    // so {0, 1} refuses the first message and accepts the one after it.
    static std::int32_t receive(const std::uint8_t* json, std::intptr_t length) {
        messages.push_back(nlohmann::json::parse(json, json + length));
        if (answers.empty()) return 1;
        const auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    // Accepts without recording, so a message that went here would be missing from the count.
    static std::int32_t other(const std::uint8_t*, std::intptr_t) { return 1; }
    static void selection(std::uint64_t, std::uint32_t, double, double) {}
};

class DesktopTest : public ::testing::Test {
protected:
    // Qt needs its application object before a window is created, and the shown-overlay fixture
    // has a QWindow as a member.
    static void SetUpTestSuite() { tavik::test_support::ensureQtApplication(); }
    void SetUp() override {
        Application::messages.clear();
        Application::answers.clear();
        model = std::make_shared<FakeDesktopModel>();
        main = std::make_shared<tavik::platform::ManualMainLoop>();
        // The store and clock come from the member initialisers. GoogleTest builds a new fixture
        // object for each test, so no saved position or elapsed time carries over.
        desktop = std::make_shared<Desktop>(model, main, store, clock);
    }

    // Moves the clock to `seconds` after the start and runs what became due.
    void at(double seconds) {
        QCoreApplication::processEvents(); // the window system's geometry changes
        // The clock moves only after the pending geometry events were handled. A wait started by a
        // window move therefore counts from the old time and not from the new one.
        clock->advanceTo(tavik::platform::Instant::fromSeconds(seconds));
        main->runUntilIdle();
    }

    std::shared_ptr<FakeDesktopModel> model;
    std::shared_ptr<tavik::platform::ManualMainLoop> main;
    std::shared_ptr<tavik::platform::MemorySettingsStore> store = std::make_shared<tavik::platform::MemorySettingsStore>();
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<Desktop> desktop;
};

TEST_F(DesktopTest, BootstrapPublishesTheFirstMessageOnceAndKeepsTheFirstCallbacks) {
    desktop->bootstrap(Application::receive, Application::selection);
    ASSERT_EQ(Application::messages.size(), 1u);
    const auto& first = Application::messages.front();
    // With no captions in the model the key is left out altogether, not sent empty.
    EXPECT_FALSE(first.contains("snapshot"));
    EXPECT_EQ(first["generation"], 0);
    EXPECT_EQ(first["quit"], false);

    desktop->bootstrap(Application::other, Application::selection);
    model->change(DesktopModelPort::Change::immediate);
    // The second bootstrap sent nothing and did not replace the callback: the change after it
    // still reaches the first one and makes two.
    EXPECT_EQ(Application::messages.size(), 2u);
}

TEST_F(DesktopTest, ThePreviewRequestIsPublishedOnceAndStays) {
    desktop->bootstrap(Application::receive, Application::selection);
    EXPECT_EQ(Application::messages.back()["preview_requested"], false);
    // The request comes through a hook reached by a free function, not through the desktop object.
    // The bootstrapped desktop answers it by publishing without a turn of the main loop.
    previewRequestHook()();
    ASSERT_EQ(Application::messages.size(), 2u);
    EXPECT_EQ(Application::messages.back()["preview_requested"], true);
    previewRequestHook()();
    EXPECT_EQ(Application::messages.size(), 2u);
    model->change(DesktopModelPort::Change::immediate);
    // The flag is part of the desktop's state, so later messages for other reasons repeat it.
    EXPECT_EQ(Application::messages.back()["preview_requested"], true);
}

TEST_F(DesktopTest, ANewPaletteIsPublishedAtOnceWithItsSelectionColours) {
    desktop->bootstrap(Application::receive, Application::selection);
    const QPalette original = QGuiApplication::palette();
    QPalette red = original;
    red.setColor(QPalette::Highlight, QColor(255, 0, 0));
    QGuiApplication::setPalette(red);
    // Puts the application-wide palette back for later tests and is itself a change to publish:
    // start-up, red and original make three messages.
    QGuiApplication::setPalette(original);
    ASSERT_EQ(Application::messages.size(), 3u);
    EXPECT_NE(Application::messages[1]["selection_colors"], Application::messages[0]["selection_colors"]);
    EXPECT_EQ(Application::messages[2]["selection_colors"], Application::messages[0]["selection_colors"]);
}

TEST_F(DesktopTest, AnAttachedPreviewWindowStaysHiddenUntilTheSettingsAnchorPlacesIt) {
    QWindow preview;
    // Shown beforehand, so that the hidden state checked below can only come from attaching it.
    preview.show();
    int placements = 0;
    previewPlacementHook() = [&] { ++placements; };
    desktop->attachPreview(&preview);
    EXPECT_EQ(previewWindow(), &preview);
    EXPECT_FALSE(preview.isVisible());
    EXPECT_TRUE(preview.flags() & Qt::WindowTransparentForInput);
    EXPECT_EQ(placements, 0);
    main->runUntilIdle();
    // Attaching only queues the placement. The hook runs once, on the next turn of the main loop.
    EXPECT_EQ(placements, 1);
    // The hook is reached through a free function and holds a reference to this test's counter, so
    // it has to be emptied before the counter goes out of scope.
    previewPlacementHook() = nullptr;
}

// A shown overlay whose application reported nothing yet.
class ShownOverlayTest : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        window.resize(400, 100);
        desktop->attach(&window);
        model->overlayVisible_ = true;
        // The application has to name the sum of the two revisions, here 3 + 2 = 5, when it
        // reports hit regions or a present. The 4, 5 and 6 in the tests below are measured against
        // it.
        model->visibilityRevision_ = 3;
        model->previewRevision_ = 2;
        desktop->bootstrap(Application::receive, Application::selection);
    }
    QWindow window;
};

TEST_F(ShownOverlayTest, HitRegionsAreTakenOnlyWithinTheLimitsAndForTheCurrentRevision) {
    // A rectangle is four floats: x, y, width, height. This buffer really holds 4,097 of them, so
    // the cases on both sides of the limit of 4,096 stay within its memory.
    const std::vector<float> many(4 * 4097, 5.0f);
    const float one[4] = {1, 2, 30, 40};
    struct Case {
        const char* name;
        const float* hover;
        std::intptr_t hoverCount;
        const float* text;
        std::intptr_t textCount;
        std::uint64_t revision;
        bool preview;
        bool hidden;
        std::optional<std::size_t> stored; // hover rectangles afterwards; none: the call was ignored
    };
    // A call is taken whole or not at all: too many text rectangles also leave the valid hover
    // list unused. A null list with count 0 is a proper empty report and clears the regions, while
    // null with count 1 is ignored.
    const Case cases[] = {
        {"4,096 rectangles", many.data(), 4096, nullptr, 0, 5, false, false, 4096},
        {"4,097 rectangles", many.data(), 4097, one, 1, 5, false, false, std::nullopt},
        {"4,097 text rectangles", one, 1, many.data(), 4097, 5, false, false, std::nullopt},
        {"null with count 0", nullptr, 0, nullptr, 0, 5, false, false, 0},
        {"null with count 1", nullptr, 1, one, 1, 5, false, false, std::nullopt},
        {"negative count", one, -1, one, 1, 5, false, false, std::nullopt},
        {"revision one less", one, 1, one, 1, 4, false, false, std::nullopt},
        {"revision one more", one, 1, one, 1, 6, false, false, std::nullopt},
        {"settings preview", one, 1, one, 1, 5, true, false, std::nullopt},
        {"overlay hidden", one, 1, one, 1, 5, false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A known state first: two rectangles of each kind.
        const float two[8] = {0, 0, 10, 10, 20, 0, 10, 10};
        desktop->hitRegions(two, 2, two, 2, 5);
        ASSERT_EQ(desktop->pointer().hoverRegions().size(), 2u);
        model->previewActive_ = c.preview;
        model->overlayVisible_ = !c.hidden;
        desktop->hitRegions(c.hover, c.hoverCount, c.text, c.textCount, c.revision);
        // Put back before the next round, because the call that sets the known state would itself
        // be ignored during a preview or with a hidden overlay.
        model->previewActive_ = false;
        model->overlayVisible_ = true;
        // An ignored call leaves the two rectangles of the known state, which is what an empty
        // expectation stands for.
        EXPECT_EQ(desktop->pointer().hoverRegions().size(), c.stored.value_or(2));
    }
}

TEST_F(ShownOverlayTest, RectanglesWithoutAreaOrWithNonFiniteValuesAreDroppedOneByOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Six rectangles in groups of four: a good one, width 0, height -1, a NaN x, an infinite y,
    // and another good one. Only the first and last may survive.
    const float values[] = {1, 2, 3, 4, /**/ 0, 0, 0, 5, /**/ 0, 0, 5, -1, /**/ nan, 0, 5, 5, /**/ 0, inf, 5, 5, /**/ 5, 6, 7, 8};
    // The same buffer serves both lists with different counts, so the text list takes just the
    // first rectangle.
    desktop->hitRegions(values, 6, values, 1, 5);
    EXPECT_EQ(desktop->pointer().hoverRegions(), (std::vector<QRectF>{QRectF(1, 2, 3, 4), QRectF(5, 6, 7, 8)}));
    EXPECT_EQ(desktop->pointer().textRegions(), (std::vector<QRectF>{QRectF(1, 2, 3, 4)}));
}

TEST_F(ShownOverlayTest, TheOverlayTurnsOpaqueOnlyAfterThePresentOfTheAwaitedRevision) {
    EXPECT_EQ(window.opacity(), 0);
    // A late present must not reveal the window, since what was drawn belongs to an older state.
    desktop->present(4); // the revision of an older message
    main->runUntilIdle();
    EXPECT_EQ(window.opacity(), 0);
    desktop->present(5);
    EXPECT_EQ(window.opacity(), 0) << "revealed on the next turn of the main loop";
    main->runUntilIdle();
    EXPECT_EQ(window.opacity(), 1);

    // A new revision hides it again until the application drew it.
    model->visibilityRevision_ = 4;
    // Raising the visibility revision to 4 makes the awaited sum 4 + 2 = 6, so the earlier present
    // of 5 no longer counts and the window goes transparent at once.
    model->change(DesktopModelPort::Change::immediate);
    EXPECT_EQ(window.opacity(), 0);
    EXPECT_EQ(Application::messages.back()["visibility_revision"], 6);
}

TEST_F(ShownOverlayTest, APositionIsSaved150MillisecondsAfterTheLastMoveAndRestoredAtTheNextPlacement) {
    const auto placed = desktop->overlay()->frame();
    // Window coordinates grow downwards, so a smaller y moves the overlay up. The saved bottom
    // distance grows with it.
    window.setPosition(window.x(), window.y() - 20);
    at(0.1);
    window.setPosition(window.x(), window.y() - 10);
    // The first move at 0 would be due at 0.15, but the second at 0.1 moves that to 0.25. At 0.249
    // nothing may be stored yet.
    at(0.249);
    EXPECT_FALSE(store->data("subtitle.position.v1")) << "each move restarts the wait";
    at(0.25);
    const auto saved = store->data("subtitle.position.v1");
    ASSERT_TRUE(saved);
    const auto position = decodeSavedPosition(*saved);
    ASSERT_TRUE(position);
    EXPECT_EQ(position->width, placed.width);
    EXPECT_GT(position->bottom, 0);

    // Placement restores it; moves made by the desktop itself save nothing.
    const auto moved = desktop->overlay()->frame();
    store->remove("subtitle.position.v1");
    store->set("subtitle.position.v1", *saved);
    // Takes the window away from the saved place first, so that the next placement has something
    // to undo.
    window.setPosition(0, 0);
    desktop->placeOverlay();
    EXPECT_EQ(desktop->overlay()->frame(), moved);
    at(1);
    // A full second is well past the 150 milliseconds. Unchanged data shows that the placement did
    // not store a position of its own.
    EXPECT_EQ(store->data("subtitle.position.v1"), saved);

    // Reset forgets it and goes back to the default frame.
    desktop->resetPosition();
    EXPECT_FALSE(store->data("subtitle.position.v1"));
    EXPECT_EQ(desktop->overlay()->frame(), placed);
}

// What stands under the saved position's name in the settings folder may be anything; what cannot
// be read as a file is no saved position, and the overlay goes to its default place. Before, the
// read's error ended the program as it started.
TEST_F(ShownOverlayTest, ASavedPositionThatCannotBeReadIsTheDefaultPlace) {
    namespace fs = std::filesystem;
    // The overlay of the fixture has no saved position, so its frame is the default one to compare
    // with.
    const auto placed = desktop->overlay()->frame();
    struct Case {
        const char* standing;
        std::function<void(const fs::path&)> make;
    };
    // Each entry fails in another way: a folder opens but has no contents to read, a link to
    // itself never resolves, and a plain open of a pipe waits for a writer. The pipe case
    // therefore also shows that loading does not hang.
    const std::vector<Case> cases{
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
        {"a named pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a symbolic link to itself", [](const fs::path& file) { fs::create_symlink(file, file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standing);
        tavik::test_support::TemporaryFolder folder{"tavik-position"};
        // The file settings store keeps a value under its key as the file name, so the obstacle
        // stands exactly where the position would be.
        c.make(folder.path() / "subtitle.position.v1");
        auto files = std::make_shared<tavik::platform::FileSettingsStore>(folder.path().string());
        auto other = std::make_shared<Desktop>(model, main, files, clock);
        QWindow shown;
        shown.resize(400, 100);
        // Attaching and placing are checked separately, so a failure tells which step let the read
        // error through.
        EXPECT_NO_THROW(other->attach(&shown));
        EXPECT_NO_THROW(other->placeOverlay());
        EXPECT_EQ(other->overlay()->frame(), placed);
    }
}

TEST_F(ShownOverlayTest, ClosingTheOverlayHidesItAndPublishes) {
    const auto before = Application::messages.size();
    desktop->closeOverlay();
    EXPECT_FALSE(model->overlayVisible_);
    // Closing gives exactly one message, and it already carries the new visibility.
    ASSERT_EQ(Application::messages.size(), before + 1);
    EXPECT_EQ(Application::messages.back()["visible"], false);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(ShownOverlayTest, ThePreviewGrowsTheOverlayForTheEditedAppearanceAndGivesBackTheFrameAfterwards) {
    const auto before = desktop->overlay()->frame();
    ASSERT_EQ(before.height, 104);
    AppPreferences edited = model->preferences_;
    edited.appearance.originalFontSize = 30; // rows of 49 and 30, a gap of 3, one more row of 39 + 2 × 4 + 6
    // Only the draft carries the larger font and the stored preferences stay as they were. The
    // preview has to take its size from the draft.
    model->draft_ = edited;
    model->previewActive_ = true;
    ++model->previewRevision_;
    model->change(DesktopModelPort::Change::immediate);
    const auto previewed = desktop->overlay()->frame();
    EXPECT_EQ(previewed.width, 800);
    // The sum is 147, which is 43 more than the 104 before the preview.
    EXPECT_EQ(previewed.height, 49 + 30 + 3 + 12 + 39 + 8 + 6);
    // The frame is measured upwards from the bottom of the screen, so an unchanged y means that
    // the lower edge stayed and the top rose.
    EXPECT_EQ(previewed.x, before.x);
    EXPECT_EQ(previewed.y, before.y) << "grown upwards from the same bottom edge";

    // Moving it meanwhile saves nothing; the close control ends the preview only.
    window.setPosition(window.x(), window.y() - 30);
    at(1);
    EXPECT_FALSE(store->data("subtitle.position.v1"));
    desktop->closeOverlay();
    EXPECT_FALSE(model->previewActive_);
    EXPECT_TRUE(model->overlayVisible_);
    EXPECT_EQ(Application::messages.back()["preview_active"], false);
    // The old frame comes back exactly, although the window was moved by 30 during the preview.
    // The move is dropped, neither kept nor saved.
    EXPECT_EQ(desktop->overlay()->frame(), before);
    EXPECT_EQ(window.minimumSize(), QSize(200, 74));
    at(2);
    EXPECT_FALSE(store->data("subtitle.position.v1"));
}

TEST_F(ShownOverlayTest, ALayoutChangeRefitsTheOverlayWithoutSavingIt) {
    struct Case {
        const char* name;
        std::function<void(FakeDesktopModel&)> change;
        QSize minimum;
    };
    // The expected minimum heights come to 190, 42, 80 and 109. The last case also needs more
    // width, 248 instead of 200.
    const Case cases[] = {
        {"two lanes", [](FakeDesktopModel& m) { m.sourceLabels_ = {"mic", "system"}; }, QSize(200, 2 * (62 + 26) + 12 + 2)},
        {"original only", [](FakeDesktopModel& m) { m.captionMode_ = "original"; }, QSize(200, 42)},
        {"relaxed lines", [](FakeDesktopModel& m) { m.preferences_.appearance.lineSpacing = "relaxed"; }, QSize(200, 6 + 27 + 6 + 27 + 2 + 12)},
        {"a larger font", [](FakeDesktopModel& m) { m.preferences_.appearance.translationFontSize = 40; }, QSize(248, 30 + 64 + 3 + 12)},
    };
    double now = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of the model before the change, from which the three altered fields are put back
        // at the end of the round.
        FakeDesktopModel original = *model;
        // The 60 asked for is below three of the four minimum heights, so in those cases the refit
        // has to grow the window. Original only needs 42.
        window.resize(300, 60);
        // Lets the wait started by this resize run out before the stored position is removed. A
        // value found later could then only come from the refit.
        at(now += 1);
        store->remove("subtitle.position.v1");
        c.change(*model);
        model->change(DesktopModelPort::Change::immediate);
        EXPECT_EQ(window.minimumSize(), c.minimum);
        EXPECT_GE(window.height(), c.minimum.height());
        EXPECT_GE(window.width(), c.minimum.width());
        at(now += 1);
        EXPECT_FALSE(store->data("subtitle.position.v1")) << "a refit is no move";
        // An unchanged layout leaves the frame alone.
        window.resize(c.minimum.width() + 10, c.minimum.height() + 10);
        QCoreApplication::processEvents();
        model->change(DesktopModelPort::Change::immediate);
        EXPECT_EQ(window.size(), QSize(c.minimum.width() + 10, c.minimum.height() + 10));
        model->sourceLabels_ = original.sourceLabels_;
        model->captionMode_ = original.captionMode_;
        model->preferences_ = original.preferences_;
        // Refits the overlay to the restored layout, so that the next case starts from the same
        // state.
        model->change(DesktopModelPort::Change::immediate);
    }
}

TEST_F(ShownOverlayTest, AChangedScreenPlacesTheOverlayAgain) {
    const auto placed = desktop->overlay()->frame();
    auto* screen = QGuiApplication::primaryScreen();
    // Half a thousand pixels off the left edge. The signals are emitted by hand because the test's
    // screen does not really change.
    window.setGeometry(-500, 40, 300, 80);
    Q_EMIT screen->availableGeometryChanged(screen->availableGeometry());
    EXPECT_EQ(desktop->overlay()->frame(), placed);
    window.setGeometry(-500, 40, 300, 80);
    // The removal of a screen is a separate signal from the change of its work area, so the window
    // is moved away again and both are tried.
    Q_EMIT qGuiApp->screenRemoved(screen);
    EXPECT_EQ(desktop->overlay()->frame(), placed);
}

class PublicationTest : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // Set before the bootstrap, so that the start-up message carries caption 1 and becomes the
        // baseline for later deltas. That message is then cleared and the tests count from zero.
        showCaptions({CaptionTest::caption(1, "hello")});
        desktop->bootstrap(Application::receive, Application::selection);
        Application::messages.clear();
    }
    // Changes the model only. Nothing is published until the test calls change.
    void showCaptions(std::vector<TavikServices::Caption> captions) {
        auto snapshot = CaptionTest::snapshot(std::move(captions));
        // Each snapshot gets a higher version than the last, and a delta names the version it
        // builds on.
        snapshot.version = ++version;
        model->lifetime_.update(snapshot, 10, 5);
        model->snapshot_ = snapshot;
    }
    std::uint64_t version = 0;
};

TEST_F(PublicationTest, ARefusedMessageIsSentOnceMoreAsAFullReplacement) {
    showCaptions({CaptionTest::caption(1, "hello"), CaptionTest::caption(2, "world")});
    // The first message is a delta against caption 1 and is refused. The second has no base
    // version and carries both captions.
    Application::answers = {0, 1};
    model->change(DesktopModelPort::Change::immediate);
    ASSERT_EQ(Application::messages.size(), 2u);
    EXPECT_TRUE(Application::messages[0]["snapshot"].contains("base_version"));
    EXPECT_FALSE(Application::messages[1]["snapshot"].contains("base_version"));
    EXPECT_EQ(Application::messages[1]["snapshot"]["upserts"].size(), 2u);

    // The full replacement became the baseline: the next change is a delta against it.
    showCaptions({CaptionTest::caption(1, "hello"), CaptionTest::caption(2, "world"), CaptionTest::caption(3, "again")});
    model->change(DesktopModelPort::Change::immediate);
    ASSERT_EQ(Application::messages.size(), 3u);
    EXPECT_EQ(Application::messages[2]["snapshot"]["upserts"].size(), 1u);
}

TEST_F(PublicationTest, TwoRefusalsKeepTheOldBaseline) {
    showCaptions({CaptionTest::caption(1, "hello"), CaptionTest::caption(2, "world")});
    // Both tries fail and there is no third. The answers are then used up, so the next change is
    // accepted.
    Application::answers = {0, 0};
    model->change(DesktopModelPort::Change::immediate);
    ASSERT_EQ(Application::messages.size(), 2u);
    // Against the baseline of the start-up message (one caption), the delta again carries the second.
    model->change(DesktopModelPort::Change::immediate);
    ASSERT_EQ(Application::messages.size(), 3u);
    const auto& delta = Application::messages[2]["snapshot"];
    EXPECT_TRUE(delta.contains("base_version"));
    EXPECT_EQ(delta["upserts"].size(), 1u);
}

TEST_F(PublicationTest, CaptionOnlyChangesPublishOncePerTurnAndAnImmediateOneCancelsThem) {
    for (int i = 0; i < 10; ++i) model->change(DesktopModelPort::Change::captions);
    EXPECT_TRUE(Application::messages.empty());
    // Ten caption changes only queue one publication, which goes out here with the latest state.
    main->runUntilIdle();
    EXPECT_EQ(Application::messages.size(), 1u);

    for (int i = 0; i < 3; ++i) model->change(DesktopModelPort::Change::captions);
    model->change(DesktopModelPort::Change::immediate);
    // The immediate change sends at once and takes the place of the three queued ones. The later
    // run of the main loop finds nothing left to send.
    EXPECT_EQ(Application::messages.size(), 2u);
    main->runUntilIdle();
    EXPECT_EQ(Application::messages.size(), 2u);
}

TEST_F(PublicationTest, ShutDownRunsOnceAndEndsWithOneQuitMessage) {
    desktop->shutdown();
    desktop->shutdown();
    // Shutting down hands the model a callback and waits. The repeated call neither sends a
    // message nor adds a second one at the end.
    ASSERT_TRUE(model->pendingShutdown);
    EXPECT_TRUE(Application::messages.empty()) << "the last message waits for the session to end";
    model->pendingShutdown();
    ASSERT_EQ(Application::messages.size(), 1u);
    EXPECT_EQ(Application::messages.back()["quit"], true);
    EXPECT_TRUE(desktop->finished());

    // Nothing is published afterwards.
    model->change(DesktopModelPort::Change::immediate);
    EXPECT_EQ(Application::messages.size(), 1u);
}

TEST(SavedPositionTest, OnlyACompleteRecordIsRead) {
    const SavedPosition position{"screen-1", 0.25, 0.5, 640, 120};
    EXPECT_EQ(decodeSavedPosition(encodeSavedPosition(position)), position);
    // Empty text, a value that is no object, a record without its height, and a display given as a
    // number. Each has to decode to nothing, not to a partly filled position.
    for (const char* bad : {"", "[]", R"({"display":"a","left":0,"bottom":0,"width":1})", R"({"display":1,"left":0,"bottom":0,"width":1,"height":1})"})
        EXPECT_FALSE(decodeSavedPosition(bad)) << bad;
}

TEST(OverlaySizeTest, DefaultAndMinimumSizesFollowTheAppearanceAndLanes) {
    struct Case {
        const char* name;
        std::optional<std::string> mode;
        std::size_t lanes;
        double defaultHeight;
        double minimumHeight;
    };
    // A missing mode means bilingual. A minimum height of 0 marks a value that is not checked in
    // this case.
    const Case cases[] = {
        {"bilingual", std::nullopt, 1, 104, 74},
        {"original only", "original", 1, 102, 42},
        {"translation only", "translation", 1, 102, 42},
        {"bilingual, two lanes", std::nullopt, 2, 250, 0},
    };
    const CaptionAppearance appearance;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto size = overlayDefaultSize(appearance, c.mode, c.lanes);
        EXPECT_EQ(size.width, 800);
        EXPECT_EQ(size.height, c.defaultHeight);
        const auto minimum = overlayMinimumSize(appearance, c.mode, c.lanes);
        EXPECT_EQ(minimum.width, 200);
        if (c.minimumHeight > 0) {
            EXPECT_EQ(minimum.height, c.minimumHeight);
        }
    }
}

TEST(OverlaySizeTest, TheFirstFrameIsCentredAboveTheWorkAreaBottomAndFlipsOnceForTheWindowSystem) {
    const ScreenRect workArea{0, 40, 1280, 984}; // y-up: a 40-point panel at the bottom of a 1024-high screen
    const auto frame = defaultOverlayFrame(workArea, {800, 104});
    // The x is (1280 - 800) / 2 = 240, and the y is 72, 32 above the work area's lower edge at 40.
    EXPECT_EQ(frame, (ScreenRect{240, 72, 800, 104}));
    // The flip measures from the top edge instead: 1024 - 72 - 104 = 848. Applying it twice has to
    // give the same frame again.
    EXPECT_EQ(toWindowSystem(frame, 1024), QRectF(240, 1024 - 72 - 104, 800, 104));
    EXPECT_EQ(fromWindowSystem(toWindowSystem(frame, 1024), 1024), frame);

    // A frame bigger than the visible one shrinks to it; one outside moves in.
    EXPECT_EQ(fitFrame({-50, 0, 2000, 50}, workArea, {200, 74}), (ScreenRect{0, 40, 1280, 74}));
}

} // namespace
