/*
 * Checks DesktopShortcuts over a fake key facility and a manual main loop: reading stored
 * bindings, firing on key release, and handling combinations that others hold. A new binding takes
 * effect at once, but whether it can be registered is checked on a later turn of the loop, so
 * tests look at the state both before and after runUntilIdle(). Those checks need a listener,
 * which start() adds and stop() removes.
 */
#include <gtest/gtest.h>

#include "shortcuts/DesktopShortcuts.hpp"
#include "ShortcutTestSupport.hpp"

using namespace TavikDesktop;
using tavik::platform::ManualMainLoop;
using namespace TavikDesktop::testing;

namespace {

struct Fixture {
    std::shared_ptr<ManualMainLoop> main = std::make_shared<ManualMainLoop>();
    std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
    std::shared_ptr<DesktopShortcuts> shortcuts;
    std::vector<ShortcutAction> fired;
    int changes = 0;

    // The bindings go into the facility before make(), like those left by an earlier run.
    explicit Fixture(std::map<std::string, KeyCombination> stored = {}) {
        facility->bindings = std::move(stored);
        shortcuts = DesktopShortcuts::make("tavik", facility, main);
        // Texts come out as their keys, so errors can be compared without depending on a language.
        shortcuts->localization = DesktopLocalization::keys();
        shortcuts->didChange = [this] { ++changes; };
    }
    void start() {
        shortcuts->start([this](ShortcutAction action) { fired.push_back(action); });
        // Runs the registration check that start() leaves on the loop. A test that needs it still
        // pending calls shortcuts->start() directly.
        main->runUntilIdle();
    }
    void down() { facility->send("tavik_transcription", ShortcutFacility::KeyEvent::down); }
    void up() { facility->send("tavik_transcription", ShortcutFacility::KeyEvent::up); }
};

} // namespace

TEST(DesktopShortcuts, ReadsStoredBindingsByName) {
    Fixture f({{"tavik_translation", ctrlAltT}});
    EXPECT_EQ(f.shortcuts->shortcut(ShortcutAction::translation), ctrlAltT);
    EXPECT_EQ(f.shortcuts->shortcut(ShortcutAction::transcription), std::nullopt);
    EXPECT_EQ(f.shortcuts->name(ShortcutAction::resetPosition), "tavik_resetPosition");
}

TEST(DesktopShortcuts, FiresOnceAtRelease) {
    Fixture f({{"tavik_transcription", ctrlAltR}});
    f.start();
    f.shortcuts->start([](ShortcutAction) { FAIL() << "a second start adds no listener"; });
    // One listener for each of the four actions. The second start neither adds four more nor
    // replaces the first callback.
    EXPECT_EQ(f.facility->live(), 4u);

    f.down(), f.down(), f.down(); // held: auto-repeated presses
    EXPECT_TRUE(f.fired.empty());
    f.up();
    f.up(); // a release without a press
    EXPECT_EQ(f.fired, std::vector{ShortcutAction::transcription});

    // Changing a binding drops the press in progress, even though the new binding belongs to
    // another action. Starting to record does the same, so neither of the two releases fires and
    // the count stays 1.
    f.down(); // a binding changes during the press
    f.shortcuts->setShortcut(ctrlAltT, ShortcutAction::translation);
    f.up();
    f.down(); // recording starts during the press
    f.shortcuts->setRecording(true);
    f.up();
    EXPECT_EQ(f.fired.size(), 1u);

    f.shortcuts->stop();
    EXPECT_EQ(f.facility->live(), 0u);
}

TEST(DesktopShortcuts, UnavailableBindingIsRolledBack) {
    Fixture f({{"tavik_transcription", ctrlAltR}});
    f.start();
    f.shortcuts->setShortcut(heldElsewhere, ShortcutAction::transcription);
    // The new binding shows until the check has run; the next turn puts back the old one, both
    // here and in the facility.
    EXPECT_EQ(f.shortcuts->shortcut(ShortcutAction::transcription), heldElsewhere);
    f.main->runUntilIdle();
    EXPECT_EQ(f.shortcuts->shortcut(ShortcutAction::transcription), ctrlAltR);
    EXPECT_EQ(f.facility->binding("tavik_transcription"), ctrlAltR);
    EXPECT_EQ(f.shortcuts->error(), "shortcuts.unavailable");
    // One change for setting the binding and one for rolling it back.
    EXPECT_EQ(f.changes, 2);

    // A new binding clears the error; clearing is never rolled back.
    f.shortcuts->setShortcut(std::nullopt, ShortcutAction::transcription);
    f.main->runUntilIdle();
    EXPECT_EQ(f.shortcuts->shortcut(ShortcutAction::transcription), std::nullopt);
    EXPECT_EQ(f.shortcuts->error(), std::nullopt);
}

TEST(DesktopShortcuts, WithoutListenerNothingIsVerified) {
    Fixture f;
    // start() was never called, so there is no registration to check and the binding stays,
    // although heldElsewhere is taken.
    f.shortcuts->setShortcut(heldElsewhere, ShortcutAction::resetPosition);
    f.main->runUntilIdle();
    EXPECT_EQ(f.shortcuts->shortcut(ShortcutAction::resetPosition), heldElsewhere);
    EXPECT_EQ(f.shortcuts->error(), std::nullopt);
}

TEST(DesktopShortcuts, RegistrationCheck) {
    Fixture f({{"tavik_subtitleMode", heldElsewhere}});
    const auto revision = f.shortcuts->revision();
    f.start(); // a stored binding that is not active only sets the error, and says so
    EXPECT_EQ(f.shortcuts->error(), "shortcuts.unavailable");
    EXPECT_EQ(f.shortcuts->shortcut(ShortcutAction::subtitleMode), heldElsewhere);
    EXPECT_EQ(f.changes, 1);
    // The error changed but no binding did, so the revision stays the same while didChange is
    // still called.
    EXPECT_EQ(f.shortcuts->revision(), revision);

    // Frees the combination. The error remains until another check runs, and the end of recording
    // brings that about.
    f.facility->heldByOthers.clear();
    f.shortcuts->setRecording(true);
    EXPECT_TRUE(f.facility->suspended);
    f.shortcuts->setRecording(false);
    EXPECT_FALSE(f.facility->suspended);
    f.main->runUntilIdle();
    EXPECT_EQ(f.shortcuts->error(), std::nullopt);
    EXPECT_EQ(f.changes, 2);
}

TEST(DesktopShortcuts, PendingCheckAfterStopDoesNothing) {
    Fixture f({{"tavik_subtitleMode", heldElsewhere}});
    // Calls start() without turning the loop, so the check is still waiting when stop() comes. Had
    // it run, the held combination would have set the error.
    f.shortcuts->start([](ShortcutAction) {});
    f.shortcuts->stop();
    f.main->runUntilIdle();
    EXPECT_EQ(f.shortcuts->error(), std::nullopt);
}

TEST(DesktopShortcuts, ValidatesAgainstTheOtherBindings) {
    Fixture f({{"tavik_translation", ctrlAltT}});
    // The conflict names the action that owns the combination, as a key inside a key because of
    // the keys localization.
    EXPECT_EQ(f.shortcuts->validate(ctrlAltT, ShortcutAction::transcription), "shortcuts.conflict(shortcuts.translation)");
    // An action's own binding is no conflict, so choosing the same combination again is accepted.
    EXPECT_EQ(f.shortcuts->validate(ctrlAltT, ShortcutAction::translation), std::nullopt);
}
