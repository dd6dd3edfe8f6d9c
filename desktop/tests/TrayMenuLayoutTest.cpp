/*
 * Checks the rules that decide what the tray menu holds and when it must be rebuilt. Preferences
 * built by a small helper go through trayMenuLayout, and the resulting entry lists are compared
 * whole, so order counts as much as content. Separate tests pin the fixed title keys and shortcuts
 * and the limits on the shared row width. The last one compares two TrayMenuBasis values, the one
 * the menu was built from and the current one, and expects a different refresh for an open menu
 * than for a closed one.
 */
#include <gtest/gtest.h>

#include "tray/TrayMenuLayout.hpp"

using namespace TavikDesktop;
using E = TrayMenuEntry;

namespace {

// Starts from the defaults and overrides just the three fields the layout cases vary, so a
// difference between two cases comes from the source, the application or the engine.
AppPreferences preferences(std::string source, std::optional<std::string> application, std::string backend) {
    auto made = AppPreferences::defaults("/tmp/models");
    made.configuration.source = TavikServices::CaptureSourceName(std::move(source));
    made.configuration.applicationExecutable = std::move(application);
    made.configuration.backend = TavikServices::RecognitionBackendName(std::move(backend));
    return made;
}

} // namespace

TEST(TrayMenuLayout, ItemsAndOrder) {
    const std::vector<E> head{E::primary, E::status, E::separator, E::source};
    const std::vector<E> middle{E::separator, E::recognitionEngine};
    const std::vector<E> modes{E::recognitionAutomatic, E::recognitionFixed, E::separator, E::translationEngine,
                               E::translation, E::captions, E::separator, E::resetPosition};
    // Flattens the shared runs into one expected list. Optional entries go in as their own small
    // run, which keeps the position of each one visible in the case table.
    const auto join = [](std::initializer_list<std::vector<E>> parts) {
        std::vector<E> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* name;
        AppPreferences preferences;
        bool updates;
        std::vector<E> entries;
        // Defaults to false, so cases that capture live audio can leave it out. When true, the
        // microphone or application row is expected to be absent even though the preferences still
        // store one.
        bool file = false;
    };
    // The second case turns on three optional entries at once: 4 head entries, the application, 2
    // middle, speakers, 8 modes and 3 closing entries make 19. Plain system audio has 4 + 2 + 8 +
    // 2 = 16.
    const Case cases[] = {
        {"system audio", preferences("system", std::nullopt, "apple-speech"), false,
         join({head, middle, modes, {E::openSettings, E::quit}})},
        {"application, cloud engine, updates", preferences("system", "org.example.player", "soniox"), true,
         join({head, {E::application}, middle, {E::speakers}, modes, {E::checkForUpdates, E::openSettings, E::quit}})},
        {"microphone", preferences("mic", std::nullopt, "nemotron-0.6b"), false,
         join({head, {E::microphone}, middle, modes, {E::openSettings, E::quit}})},
        {"a file over a stored microphone", preferences("mic", std::nullopt, "apple-speech"), false,
         join({head, middle, modes, {E::openSettings, E::quit}}), true},
        {"a file over a stored application", preferences("system", "org.example.player", "apple-speech"), false,
         join({head, middle, modes, {E::openSettings, E::quit}}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(trayMenuLayout(c.preferences, c.updates, 0, c.file), c.entries) << c.name;
}

TEST(TrayMenuLayout, TitlesShortcutsAndKeys) {
    EXPECT_EQ(titleKey(E::quit), "action.quit");
    EXPECT_EQ(titleKey(E::checkForUpdates), "updates.check");
    // The primary entry has no fixed key because its title changes with the session state;
    // trayStatus supplies it as primaryTitle.
    EXPECT_EQ(titleKey(E::primary), "");
    EXPECT_EQ(shownShortcut(E::primary), ShortcutAction::transcription);
    EXPECT_EQ(shownShortcut(E::resetPosition), ShortcutAction::resetPosition);
    EXPECT_EQ(shownShortcut(E::captions), std::nullopt); // the caption-mode shortcut shows nowhere
    EXPECT_EQ(keyEquivalent(E::openSettings), ",");
    EXPECT_EQ(keyEquivalent(E::quit), "q");
    // A shown shortcut and a key equivalent are separate lookups: this entry has the first and an
    // empty second.
    EXPECT_EQ(keyEquivalent(E::resetPosition), "");
}

// The widest row sets the width, held between 300 and 420: 250 is raised to 300, 350 is kept, 500
// is cut to 420, and an empty list gives the minimum.
TEST(TrayMenuLayout, SharedWidth) {
    EXPECT_EQ(trayMenuWidth({}), 300);
    EXPECT_EQ(trayMenuWidth({120, 250}), 300);
    EXPECT_EQ(trayMenuWidth({120, 350}), 350);
    EXPECT_EQ(trayMenuWidth({120, 500}), 420);
}

TEST(TrayMenuLayout, Refresh) {
    TrayMenuBasis built;
    built.preferences = preferences("system", std::nullopt, "apple-speech");
    built.captionMode = "both";
    built.shortcutRevision = 3;
    // Copies the built basis before changing it, so each case differs from the original in one
    // field and built itself stays as the reference.
    const auto changed = [&](auto change) {
        auto now = built;
        change(now);
        return now;
    };
    using R = TrayMenuRefresh;
    struct Case {
        const char* name;
        TrayMenuBasis now;
        // Expected results for the same change with the menu closed and open. An open menu is not
        // rebuilt in place: changed content waits, while a new shortcut binding or interface
        // language closes it.
        R closed, open;
    };
    const Case cases[] = {
        {"nothing changed", built, R::updateStatus, R::updateStatus},
        {"preferences", changed([](auto& b) { b.preferences.configuration.target = "fr-FR"; }), R::rebuild, R::updateStatus},
        {"issue", changed([](auto& b) { b.issue = DesktopIssue{"model_missing"}; }), R::rebuild, R::updateStatus},
        {"caption mode", changed([](auto& b) { b.captionMode = "original"; }), R::rebuild, R::updateStatus},
        {"original only", changed([](auto& b) { b.originalOnly = true; }), R::rebuild, R::updateStatus},
        {"offered languages", changed([](auto& b) { b.recognitionLocales = {"en-US"}; }), R::rebuild, R::updateStatus},
        {"shortcut binding", changed([](auto& b) { b.shortcutRevision = 4; }), R::rebuild, R::closeAndUpdateStatus},
        {"registry gone", changed([](auto& b) { b.shortcutRevision.reset(); }), R::rebuild, R::closeAndUpdateStatus},
        {"interface language", changed([](auto& b) { b.localization = DesktopLocalization::simplifiedChinese(); }),
         R::rebuild, R::closeAndUpdateStatus},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trayMenuRefresh(built, c.now, false), c.closed) << c.name;
        EXPECT_EQ(trayMenuRefresh(built, c.now, true), c.open) << c.name;
    }
    // With no earlier basis there is nothing to compare, so even an otherwise unchanged state asks
    // for a rebuild.
    EXPECT_EQ(trayMenuRefresh(std::nullopt, built, false), R::rebuild);

    // Without a registry, a menu built without one never rebuilds for shortcut reasons.
    auto withoutRegistry = built;
    withoutRegistry.shortcutRevision.reset();
    EXPECT_EQ(trayMenuRefresh(withoutRegistry, withoutRegistry, true), R::updateStatus);
}
