#pragma once

// The status menu's skeleton without the toolkit: which top-level items it has and in what order,
// their titles and key equivalents, the one width all rows share, and how the menu follows a change
// of what it shows (rebuilt while closed, only its status line updated while open).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "model/DesktopIssue.hpp"
#include "model/DesktopState.hpp"
#include "localization/Localization.hpp"
#include "model/LanguageMarks.hpp"
#include "shortcuts/ShortcutCombination.hpp"
#include "tray/TraySourceMenu.hpp"

namespace TavikDesktop {

enum class TrayMenuEntry {
    primary, status, issue, separator,
    source, application, microphone,
    recognitionEngine, speakers, recognitionAutomatic, recognitionFixed,
    translationEngine, translation, captions,
    resetPosition, checkForUpdates, openSettings, quit,
};

// The microphone, else the application with one chosen, else the system's audio; none for a stored
// source no start can use (both, a file, a spelling this build does not know), which the rows
// show as a source still to be chosen.
std::optional<SourceChoice> currentSourceKind(const TavikSession::SessionConfiguration& configuration);

// The top-level items, top to bottom; the update item only when updates are offered, under the
// status line one row for each line of the issue's sentence while an issue stands, and no
// application or microphone row while every session captions a file (`fileSource`).
std::vector<TrayMenuEntry> trayMenuLayout(const AppPreferences& preferences, bool updatesOffered,
                                          std::size_t issueLines = 0, bool fileSource = false);

// The localisation key of an entry's fixed title; empty for the start/stop item, the status line,
// the issue's lines and separators, whose titles follow the session.
std::string_view titleKey(TrayMenuEntry entry) noexcept;
// The global shortcut an entry shows.
std::optional<ShortcutAction> shownShortcut(TrayMenuEntry entry) noexcept;
// The Control-key equivalent of an entry ("," for settings, "q" for quit), or empty.
std::string_view keyEquivalent(TrayMenuEntry entry) noexcept;

// Every row gets the widest preferred width, between 300 and 420 points.
double trayMenuWidth(const std::vector<double>& preferredWidths);

// What a menu was built from; a refresh compares it with the present.
struct TrayMenuBasis {
    AppPreferences preferences{};
    DesktopLocalization localization{};
    std::optional<DesktopIssue> issue{};
    std::optional<std::string> testFile{}; // the file every session captions, by its file name
    std::optional<bool> applicationRunning{}; // whether the chosen application runs
    std::vector<std::string> runningApplications{}; // the application submenu's, by identifier and name
    DesktopState state = DesktopState::idle; // what the translation toggle's enabled state follows
    std::string captionMode{};
    bool originalOnly = false;
    std::optional<std::int64_t> shortcutRevision{}; // none without a shortcut registry
    std::vector<std::string> recognitionLocales{};
    std::vector<std::string> translationLocales{};
    // What the offered languages lack here, and whether the services needing the user's own set-up have it.
    LanguageMarks recognitionMarks{};
    LanguageMarks translationMarks{};
    bool cloudRecogniserSetUp = true;
    bool webTranslatorSetUp = true;
    friend bool operator==(const TrayMenuBasis&, const TrayMenuBasis&) = default;
};

enum class TrayMenuRefresh {
    updateStatus,          // only the status line and the start/stop item
    rebuild,               // the menu is closed and shows something outdated
    closeAndUpdateStatus,  // open, but its shortcuts or language changed: close it (rebuilt once closed)
};

// `built`: none before the first build. `open`: the menu is being tracked.
TrayMenuRefresh trayMenuRefresh(const std::optional<TrayMenuBasis>& built, const TrayMenuBasis& now, bool open);

} // namespace TavikDesktop
