// Global shortcuts on a real X server: stored bindings grabbed on the root window, presses typed
// with xdotool, combinations another client holds, and what is stored.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <thread>

#include "system/QtMainExecutor.hpp"
#include "test_support/QtApplication.hpp"
#include "system/X11ShortcutFacility.hpp"
#include "XvfbServer.hpp"

// Last: Xlib's macros clash with Qt's names.
#include "OtherXClient.hpp"

using namespace TavikDesktop;
using namespace std::chrono_literals;

namespace {

constexpr KeyCombination ctrlAltT{XK_t, KeyModifier::control | KeyModifier::alt};
constexpr KeyCombination ctrlAltR{XK_r, KeyModifier::control | KeyModifier::alt};
constexpr KeyCombination ctrlSuperX{XK_x, KeyModifier::control | KeyModifier::super};
constexpr KeyCombination marker{XK_z, KeyModifier::control | KeyModifier::alt};
constexpr const char* transcriptionKey = "shortcut.tavik_transcription";

// Runs the Qt loop until `done` holds or `limit` passes: X events arrive in their own time.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void settle() {
    pumpUntil([] { return false; }, 150ms);
}

struct ShortcutsOnX : ::testing::Test {
    static inline std::unique_ptr<TavikDesktop::testing::XvfbServer> x;

    static void SetUpTestSuite() {
        tavik::test_support::ensureQtApplication();
        if (TavikDesktop::testing::XvfbServer::available()) x = std::make_unique<TavikDesktop::testing::XvfbServer>();
    }
    static void TearDownTestSuite() { x.reset(); }

    void SetUp() override {
        if (!x || x->display.empty()) GTEST_SKIP() << "Xvfb and xdotool are needed";
        store->set(transcriptionKey, encodeKeyCombination(ctrlAltT));
        store->set("shortcut.tavik_resetPosition", encodeKeyCombination(marker));
        facility = X11ShortcutFacility::open(store, x->display);
        ASSERT_TRUE(facility);
        shortcuts = DesktopShortcuts::make("tavik", facility, std::make_shared<QtMainExecutor>());
        shortcuts->localization = DesktopLocalization::keys();
        shortcuts->start([this](ShortcutAction action) { fired.push_back(action); });
        settle();
    }

    // Types `keys`, then the position-reset shortcut as a marker: once the marker fired, every
    // event the keys caused has been handled. The shortcuts that fired before the marker.
    std::size_t press(const std::string& keys) {
        fired.clear();
        EXPECT_TRUE(x->xdotool("key " + keys + " ctrl+alt+z"));
        EXPECT_TRUE(pumpUntil([&] { return !fired.empty() && fired.back() == ShortcutAction::resetPosition; }));
        return fired.empty() ? 0 : fired.size() - 1;
    }
    // Releases what `keys` pressed, then the marker as above.
    std::size_t release(const std::string& keys) {
        fired.clear();
        EXPECT_TRUE(x->xdotool("keyup " + keys + " key ctrl+alt+z"));
        EXPECT_TRUE(pumpUntil([&] { return !fired.empty() && fired.back() == ShortcutAction::resetPosition; }));
        return fired.empty() ? 0 : fired.size() - 1;
    }

    std::shared_ptr<tavik::platform::MemorySettingsStore> store = std::make_shared<tavik::platform::MemorySettingsStore>();
    std::shared_ptr<X11ShortcutFacility> facility;
    std::shared_ptr<DesktopShortcuts> shortcuts;
    std::vector<ShortcutAction> fired;
};

TEST_F(ShortcutsOnX, StoredBindingFiresOncePerPressAlsoWhenHeldOrWithLockKeysOn) {
    EXPECT_TRUE(facility->detectableAutoRepeat());
    EXPECT_EQ(shortcuts->shortcut(ShortcutAction::transcription), ctrlAltT);
    EXPECT_TRUE(facility->isEnabled("tavik_transcription"));
    EXPECT_EQ(shortcuts->error(), std::nullopt);

    struct Case {
        const char* keys;
        std::size_t fires;
    };
    const Case cases[] = {
        {"ctrl+alt+t", 1},
        {"ctrl+t", 0},
        {"ctrl+alt+shift+t", 0},
        {"ctrl+alt+r", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(press(c.keys), c.fires);
    }

    // Held long enough for the server to repeat the key: one press reaches the listener per repeat,
    // the shortcut fires once, at release.
    int downs = 0;
    auto counter = facility->listen("tavik_transcription", [&](ShortcutFacility::KeyEvent event) {
        downs += event == ShortcutFacility::KeyEvent::down;
    });
    fired.clear();
    ASSERT_TRUE(x->xdotool("keydown ctrl+alt+t"));
    std::this_thread::sleep_for(1200ms); // the server's own repeat delay and rate
    pumpUntil([&] { return downs > 2; });
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(release("ctrl+alt+t"), 1u);
    EXPECT_GT(downs, 2);

    for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
        SCOPED_TRACE(lock);
        ASSERT_TRUE(x->xdotool(std::string("key ") + lock));
        EXPECT_EQ(press("ctrl+alt+t"), 1u);
        ASSERT_TRUE(x->xdotool(std::string("key ") + lock));
    }
}

TEST_F(ShortcutsOnX, CombinationAnotherClientHoldsIsRolledBackAsUnavailable) {
    TavikDesktop::testing::OtherXClient other(x->display);
    struct Case {
        const char* name;
        unsigned int heldMask;
    };
    const Case cases[] = {
        {"held as it is", ControlMask | Mod4Mask},
        {"held only with CapsLock on", ControlMask | Mod4Mask | LockMask},
        {"held only with NumLock on", ControlMask | Mod4Mask | Mod2Mask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(other.grab(XK_x, c.heldMask));
        EXPECT_EQ(shortcuts->validate(ctrlSuperX, ShortcutAction::transcription), "shortcuts.system_conflict");

        shortcuts->setShortcut(ctrlSuperX, ShortcutAction::transcription);
        pumpUntil([&] { return shortcuts->error().has_value(); });
        EXPECT_EQ(shortcuts->error(), "shortcuts.unavailable");
        EXPECT_EQ(shortcuts->shortcut(ShortcutAction::transcription), ctrlAltT);
        EXPECT_EQ(store->data(transcriptionKey), encodeKeyCombination(ctrlAltT));
        EXPECT_TRUE(facility->isEnabled("tavik_transcription"));
        EXPECT_EQ(press("ctrl+alt+t"), 1u);
        // The variants granted before the refusal were let go.
        other.ungrabAll();
        for (unsigned int locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            EXPECT_TRUE(other.grab(XK_x, ControlMask | Mod4Mask | locks));
        other.ungrabAll();
    }

    // Once free, the same combination binds, and the old one is let go.
    EXPECT_EQ(shortcuts->validate(ctrlSuperX, ShortcutAction::transcription), std::nullopt);
    shortcuts->setShortcut(ctrlSuperX, ShortcutAction::transcription);
    settle();
    EXPECT_EQ(shortcuts->error(), std::nullopt);
    EXPECT_EQ(shortcuts->shortcut(ShortcutAction::transcription), ctrlSuperX);
    EXPECT_EQ(store->data(transcriptionKey), R"({"carbonKeyCode":120,"carbonModifiers":10})");
    EXPECT_EQ(press("ctrl+alt+t"), 0u);
    EXPECT_TRUE(other.grab(XK_t, ControlMask | Mod1Mask));
    EXPECT_EQ(press("ctrl+super+x"), 1u);
}

TEST_F(ShortcutsOnX, RecordingAndStoppingReleaseTheGrabsAndClearingRemovesTheEntry) {
    TavikDesktop::testing::OtherXClient other(x->display);
    shortcuts->setShortcut(ctrlAltR, ShortcutAction::translation);
    settle();
    EXPECT_EQ(store->data("shortcut.tavik_translation"), encodeKeyCombination(ctrlAltR));

    shortcuts->setRecording(true);
    EXPECT_FALSE(facility->isEnabled("tavik_transcription"));
    EXPECT_FALSE(facility->takenBySystem(ctrlAltT)); // suspended: the key is let go
    EXPECT_TRUE(other.grab(XK_t, ControlMask | Mod1Mask));
    other.ungrabAll();
    shortcuts->setRecording(false);
    settle();
    EXPECT_EQ(press("ctrl+alt+r"), 1u);
    EXPECT_EQ(fired.front(), ShortcutAction::translation);

    shortcuts->setShortcut(std::nullopt, ShortcutAction::translation);
    EXPECT_EQ(store->data("shortcut.tavik_translation"), std::nullopt);
    EXPECT_TRUE(other.grab(XK_r, ControlMask | Mod1Mask));

    shortcuts->stop();
    EXPECT_TRUE(other.grab(XK_t, ControlMask | Mod1Mask));
}

// Last in the suite: it leaves the server's keyboard mapped anew.
TEST_F(ShortcutsOnX, AChangedKeyboardMappingMovesTheGrabToTheKeysymsNewKey) {
    TavikDesktop::testing::OtherXClient other(x->display);
    ASSERT_NE(other.moveKey(XK_t), 0);
    settle(); // the mapping change reaches the facility's connection
    EXPECT_EQ(press("ctrl+alt+t"), 1u);
    EXPECT_TRUE(facility->isEnabled("tavik_transcription"));
}

} // namespace
