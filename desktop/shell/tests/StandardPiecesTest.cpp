// The shipped shortcut listener and update controller as the desktop's companions create them.

#include <gtest/gtest.h>

#include <cstdlib>

#include "updates/AboutPane.hpp"
#include "companions/DesktopCompanionSet.hpp"
#include "test_support/QtApplication.hpp"
#include "companions/UpdateController.hpp"
#include "XvfbServer.hpp"

#include "OtherXClient.hpp" // last: Xlib's macros

using namespace TavikDesktop;
using TavikServices::JSON;

namespace {

// The standard shortcut and update pieces alone, on `display`.
std::shared_ptr<DesktopCompanionSet> standardSet(const std::string& display,
                                                 std::shared_ptr<tavik::platform::SettingsStore> store) {
    ::setenv("DISPLAY", display.c_str(), 1);
    auto standard = DesktopCompanionSet::standardPieces(std::move(store));
    DesktopCompanionSet::Pieces pieces;
    pieces.shortcutFacility = standard.shortcutFacility;
    pieces.updater = standard.updater;
    return DesktopCompanionSet::make(nullptr, std::make_shared<tavik::platform::ManualMainLoop>(), pieces);
}

} // namespace

TEST(StandardPieces, TheShortcutListenerGrabsTheStoredBindingsFromStartUpToShutDown) {
    tavik::test_support::ensureQtApplication();
    if (!TavikDesktop::testing::XvfbServer::available()) GTEST_SKIP() << "Xvfb and xdotool are needed";
    TavikDesktop::testing::XvfbServer x;
    ASSERT_FALSE(x.display.empty()) << x.failure();
    auto store = std::make_shared<tavik::platform::MemorySettingsStore>();
    store->set("shortcut.tavik_translation", encodeKeyCombination({XK_t, KeyModifier::control | KeyModifier::alt}));
    TavikDesktop::testing::OtherXClient other(x.display);

    for (bool benchmark : {false, true}) {
        SCOPED_TRACE(benchmark);
        auto set = standardSet(x.display, store);
        ASSERT_TRUE(set->shortcuts());
        EXPECT_TRUE(set->shortcuts()->shortcut(ShortcutAction::translation));
        set->startUp({}, DesktopLocalization::keys(), benchmark);
        EXPECT_EQ(set->shortcuts()->listening(), !benchmark);
        // While listening the combination is ours; a benchmark leaves it alone.
        EXPECT_EQ(other.grab(XK_t, ControlMask | Mod1Mask), benchmark);
        other.ungrabAll();
        set->stopShortcuts();
        EXPECT_TRUE(other.grab(XK_t, ControlMask | Mod1Mask));
        other.ungrabAll();
    }

    // Without an X display there are no global shortcuts, and the desktop runs on.
    EXPECT_FALSE(standardSet(":65000", store)->shortcuts());
}

TEST(StandardPieces, OnlyAReleaseBuildHasAnUpdateController) {
    tavik::test_support::ensureQtApplication();
    auto store = std::make_shared<tavik::platform::MemorySettingsStore>();
    auto set = standardSet(":65000", store);
    set->startUp({}, DesktopLocalization::keys(), false);
    // Development builds have none; a release build configured with its feed and key has one.
    EXPECT_EQ(static_cast<bool>(set->updater()), releaseGate(DesktopBuildInfo::compiledInformation()));

    auto release = JSON::object({{"CFBundleShortVersionString", JSON::string("1.4.0")},
                                 {"TavikBuildConfiguration", JSON::string("release")},
                                 {"TavikExperimentalFeatures", JSON::boolean(false)},
                                 {"TavikBenchmarkBuild", JSON::boolean(false)},
                                 {std::string(updateFeedKey), JSON::string("https://updates.example.org/feed.json")},
                                 {std::string(updatePublicKeyKey), JSON::string(std::string(43, 'A') + "=")}});
    auto environment = UpdateController::standardEnvironment(std::make_shared<tavik::platform::ManualMainLoop>(), store);
    EXPECT_FALSE(environment.downloadDirectory.empty());
    auto controller = UpdateController::make(release, environment, [] { return DesktopLocalization::keys(); });
    ASSERT_TRUE(controller);
    EXPECT_TRUE(controller->canCheckForUpdates());
    controller->checkForUpdates();
    EXPECT_FALSE(controller->canCheckForUpdates()); // the check runs until the main loop turns
}
