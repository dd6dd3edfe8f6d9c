// The caption and preview windows and the shortcut feedback panel on an X server: on every
// workspace, as a window manager reads it from the window (no window manager runs here, so the
// window's own properties are what there is).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "companions/DesktopCompanionSet.hpp"
#include "companions/TrayCompanions.hpp"
#include "DesktopModelTestSupport.hpp"
#include "overlay/OverlayWindow.hpp"
#include "test_support/QtApplication.hpp"
#include "XvfbServer.hpp"

// Last: Xlib's macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace TavikDesktop;

namespace {

// What another client reads from a window.
struct WorkspaceState {
    bool sticky = false;
    std::vector<std::uint32_t> desktop;
};

WorkspaceState readState(const std::string& display, unsigned long window) {
    WorkspaceState read;
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return read;
    auto property = [&](const char* name, Atom kind) {
        std::vector<unsigned long> values;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(connection, window, XInternAtom(connection, name, False), 0, 64, False, kind, &type, &format,
                               &count, &after, &data) == Success && data) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            values.assign(longs, longs + count);
            XFree(data);
        }
        return values;
    };
    const auto states = property("_NET_WM_STATE", XA_ATOM);
    read.sticky = std::find(states.begin(), states.end(), XInternAtom(connection, "_NET_WM_STATE_STICKY", False)) != states.end();
    for (const auto value : property("_NET_WM_DESKTOP", XA_CARDINAL)) read.desktop.push_back(static_cast<std::uint32_t>(value));
    XCloseDisplay(connection);
    return read;
}

bool onEveryWorkspace(const WorkspaceState& state) {
    return state.sticky && state.desktop == std::vector<std::uint32_t>{0xFFFFFFFFu};
}

// What another client reads once the window's writes have arrived. Showing a window again, Qt may
// map a new X window, and what is written on it waits for its first expose.
WorkspaceState settledState(const std::string& display, const QWindow& window) {
    QDeadlineTimer deadline(10000);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const auto state = readState(display, window.winId());
        if (onEveryWorkspace(state) || deadline.hasExpired()) return state;
    }
}

struct OverlayOnX : ::testing::Test {
    static inline std::unique_ptr<TavikDesktop::testing::XvfbServer> x;

    static void SetUpTestSuite() { x = TavikDesktop::testing::qtOnOwnXServer(); }
    void SetUp() override {
        if (!x) GTEST_SKIP() << "needs Xvfb, in a process of its own";
    }
};

TEST_F(OverlayOnX, CaptionWindowsAreOnEveryWorkspaceHoweverTheyAreShown) {
    struct Case {
        const char* name;
        bool shownBeforeHandedOver;
    };
    const Case cases[] = {{"shown, then handed over", true}, {"handed over, then shown", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWindow window;
        window.resize(200, 80);
        if (c.shownBeforeHandedOver) window.show();
        OverlayWindow overlay(&window);
        if (!c.shownBeforeHandedOver) overlay.orderFront();
        auto state = settledState(x->display, window);
        EXPECT_TRUE(state.sticky);
        EXPECT_EQ(state.desktop, std::vector<std::uint32_t>{0xFFFFFFFFu});

        // Hidden and shown again, as the overlay is between sessions (Qt may map a new X window then).
        overlay.orderOut();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isExposed(); }, 10000)) << "still shown";
        overlay.orderFront();
        state = settledState(x->display, window);
        EXPECT_TRUE(state.sticky);
        EXPECT_EQ(state.desktop, std::vector<std::uint32_t>{0xFFFFFFFFu});
    }
}

TEST_F(OverlayOnX, TheShortcutFeedbackPanelIsOnEveryWorkspace) {
    support::ModelFixture f;
    auto model = f.make();
    DesktopCompanionSet::Pieces pieces;
    pieces.feedbackPanel = FeedbackPanel::make;
    auto set = DesktopCompanionSet::make(model, f.main, pieces);
    set->startUp({}, DesktopLocalization::english(), false);
    auto* companion = dynamic_cast<FeedbackPanel*>(set->feedbackPanel().get());
    ASSERT_TRUE(companion);
    auto feedback = model->shortcutFeedback();
    feedback->finish({"Position reset", "", ShortcutFeedback::Message::Style::information}, feedback->token());
    QWidget* panel = companion->window()->panel();
    ASSERT_TRUE(panel && panel->isVisible() && panel->windowHandle());
    const auto state = settledState(x->display, *panel->windowHandle());
    EXPECT_TRUE(state.sticky);
    EXPECT_EQ(state.desktop, std::vector<std::uint32_t>{0xFFFFFFFFu});
}

} // namespace
