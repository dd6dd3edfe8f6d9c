/*
 * Drives OverlayPointer directly against a recording host, without the Desktop around it, to check
 * which presses it takes and what it asks of its host during a drag. The fixture puts the real
 * cursor over a reported caption so that the pointer counts as hovered, then clears the record.
 * Each case then presses, moves in three steps and releases, comparing the recorded calls and
 * frames.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QWindow>
#include <string>
#include <vector>

#include "clock/MainThread.h"
#include "desktop/OverlayPointer.hpp"
#include "test_support/QtApplication.hpp"

using namespace TavikDesktop;

namespace {

// The desktop as the pointer handling sees it: it records what it is asked to do.
class RecordingHost final : public OverlayPointer::Host {
public:
    explicit RecordingHost(QWindow* window) : overlay_(window) {}

    OverlayWindow* attachedOverlay() override { return &overlay_; }
    bool interactive() const override { return true; }
    // Must equal the last argument of hitRegions() in SetUp, which names the revision the regions
    // belong to.
    std::uint64_t revision() const override { return 1; }
    bool passthrough() const override { return false; }
    void setBrowsing(bool browsing) override { calls.push_back(browsing ? "browse" : "stop browsing"); }
    void setSelectingText(bool selecting) override { calls.push_back(selecting ? "select" : "stop selecting"); }
    void refreshDesktop() override { calls.push_back("publish"); }
    // Only records the frame; the overlay itself stays put, so each case below starts from the
    // same frame.
    void moveOverlay(const ScreenRect& frame) override { frames.push_back(frame); }
    OverlaySize minimumSize() const override { return {200, 74}; }
    void savePosition() override { calls.push_back("save"); }
    // Recorded under another word than savePosition(), so the test can tell a save made at once
    // from a postponed one.
    void schedulePositionSave() override { calls.push_back("save later"); }
    void reportSelection(std::uint64_t, std::uint32_t kind, double, double) override {
        calls.push_back("selection " + std::to_string(kind));
    }
    CaptionBenchmark* runningBenchmark() const override { return nullptr; }

    std::vector<std::string> calls;
    std::vector<ScreenRect> frames;

private:
    OverlayWindow overlay_;
};

class OverlayPointerHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tavik::test_support::ensureQtApplication(); }
    void SetUp() override {
        window.resize(400, 100);
        window.show();
        // Hovered: the pointer over a caption that covers the whole view.
        QCursor::setPos(window.mapToGlobal(QPoint(200, 50)));
        // Rectangles are x, y, width, height in view coordinates. The text spans x 10 to 110 and y
        // 10 to 40, so a press at (20, 20) hits text while (200, 50) hits empty caption.
        const float caption[4] = {0, 0, 400, 100};
        const float text[4] = {10, 10, 100, 30};
        pointer->hitRegions(caption, 1, text, 1, 1);
        ASSERT_TRUE(pointer->hovered());
        // Becoming hovered may already have made calls on the host; they are not part of what the
        // tests compare.
        host.calls.clear();
    }

    QWindow window;
    // Declaration order matters: the host is built on the window, and the pointer on the host and
    // the main loop.
    RecordingHost host{&window};
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<OverlayPointer> pointer = std::make_shared<OverlayPointer>(host, main);
};

TEST_F(OverlayPointerHostTest, ADragMovesOrResizesTheOverlayAndSavesItsPositionOnceOnTheRelease) {
    struct Case {
        const char* name;
        QPoint press;      // view coordinates
        QPoint by;         // the pointer's travel, y-down
        bool taken;        // the desktop drags; else the application sees the press
        double dx, dwidth; // the last frame against the first (y-up), when taken
        double dy;
    };
    // Travel is y-down but frames are y-up, so moving the pointer 20 down gives dy -20. In the
    // resize, 300 to the right would leave 400 - 300 = 100; the minimum of 200 stops it, so the
    // left edge moves 200 and the width shrinks by 200.
    const Case cases[] = {
        {"caption text: the application selects", {20, 20}, {30, 0}, false, 0, 0, 0},
        {"close control: the application closes", {380, 10}, {30, 0}, false, 0, 0, 0},
        {"empty caption area: a move", {200, 50}, {30, 20}, true, 30, 0, -20},
        {"left edge: a resize, never below the minimum width", {2, 50}, {300, 0}, true, 200, -200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.calls.clear();
        host.frames.clear();
        const ScreenRect start = host.attachedOverlay()->frame();
        const QPointF global = window.mapToGlobal(QPointF(c.press));
        ASSERT_EQ(pointer->pointerPressed(QPointF(c.press), global), c.taken);
        if (!c.taken) {
            EXPECT_FALSE(pointer->dragging());
            EXPECT_TRUE(host.calls.empty());
            continue;
        }
        EXPECT_EQ(host.calls, std::vector<std::string>{"publish"}) << "the application learns of the interaction";
        // Each position is measured from the press, at one, two and three thirds of the travel, so
        // the last frame reflects the whole distance.
        for (int step = 1; step <= 3; ++step) EXPECT_TRUE(pointer->pointerMoved(global + QPointF(c.by) * step / 3));
        ASSERT_EQ(host.frames.size(), 3u);
        const ScreenRect expected{start.x + c.dx, start.y + c.dy, start.width + c.dwidth, start.height};
        EXPECT_EQ(host.frames.back(), expected);
        EXPECT_TRUE(pointer->pointerReleased(QPointF(c.press + c.by)));
        EXPECT_FALSE(pointer->dragging());
        EXPECT_EQ(host.calls, (std::vector<std::string>{"publish", "publish", "save"})) << "saved once, at the release";
    }
}

} // namespace
