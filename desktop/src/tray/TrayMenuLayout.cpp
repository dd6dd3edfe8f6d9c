/*
 * Turns preferences and a few flags into the ordered list of top-level menu entries, and decides
 * how a menu follows a change of what it shows. The functions keep no state between calls. The
 * layout first works out the source kind, which picks the row that goes under the source row; the
 * lookups then map a single entry to its title key, global shortcut or key equivalent. The width
 * comes from row widths measured elsewhere, and the refresh decision compares the basis the menu
 * was built from with the present one.
 */
#include "tray/TrayMenuLayout.hpp"

#include <algorithm>

#include "model/DesktopChoices.hpp"

namespace TavikDesktop {

std::optional<SourceChoice> currentSourceKind(const TavikSession::SessionConfiguration& configuration) {
    const auto source = startableSource(configuration);
    if (!source) return std::nullopt;
    // Tested before the executable, so an application still stored from an earlier choice does not
    // count while the microphone is the source.
    if (source == TavikServices::CaptureSourceKind::microphone) return SourceChoice::microphone;
    return configuration.applicationExecutable ? SourceChoice::application : SourceChoice::system;
}

std::vector<TrayMenuEntry> trayMenuLayout(const AppPreferences& preferences, bool updatesOffered, std::size_t issueLines,
                                          bool fileSource) {
    using E = TrayMenuEntry;
    std::vector<E> entries{E::primary, E::status};
    // Repeats the same entry: with two lines the list starts primary, status, issue, issue,
    // separator, source; with zero nothing is inserted.
    entries.insert(entries.end(), issueLines, E::issue);
    entries.insert(entries.end(), {E::separator, E::source});
    const auto kind = currentSourceKind(preferences.configuration);
    if (kind == SourceChoice::application && !fileSource) entries.push_back(E::application);
    if (kind == SourceChoice::microphone && !fileSource) entries.push_back(E::microphone);
    entries.insert(entries.end(), {E::separator, E::recognitionEngine});
    if (preferences.configuration.backend == TavikServices::RecognitionBackend::cloud) entries.push_back(E::speakers);
    entries.insert(entries.end(), {E::recognitionAutomatic, E::recognitionFixed, E::separator, E::translationEngine,
                                   E::translation, E::captions, E::separator, E::resetPosition});
    if (updatesOffered) entries.push_back(E::checkForUpdates);
    entries.insert(entries.end(), {E::openSettings, E::quit});
    return entries;
}

std::string_view titleKey(TrayMenuEntry entry) noexcept {
    switch (entry) {
    case TrayMenuEntry::primary:
    case TrayMenuEntry::status:
    case TrayMenuEntry::issue:
    case TrayMenuEntry::separator: return "";
    case TrayMenuEntry::source: return "tray.source_label";
    case TrayMenuEntry::application: return "tray.application_label";
    case TrayMenuEntry::microphone: return "tray.microphone_label";
    case TrayMenuEntry::recognitionEngine: return "tray.recognition_engine";
    case TrayMenuEntry::speakers: return "recognition.speakers";
    case TrayMenuEntry::recognitionAutomatic: return "recognition.automatic";
    case TrayMenuEntry::recognitionFixed: return "recognition.fixed";
    case TrayMenuEntry::translationEngine: return "tray.translation_engine";
    case TrayMenuEntry::translation: return "tray.translation_label";
    case TrayMenuEntry::captions: return "tray.captions_label";
    case TrayMenuEntry::resetPosition: return "tray.reset_position";
    case TrayMenuEntry::checkForUpdates: return "updates.check";
    case TrayMenuEntry::openSettings: return "settings.open";
    case TrayMenuEntry::quit: return "action.quit";
    }
    // Reached only by a value outside the enumerators, as the switch has no default.
    return "";
}

std::optional<ShortcutAction> shownShortcut(TrayMenuEntry entry) noexcept {
    if (entry == TrayMenuEntry::primary) return ShortcutAction::transcription;
    if (entry == TrayMenuEntry::resetPosition) return ShortcutAction::resetPosition;
    return std::nullopt;
}

std::string_view keyEquivalent(TrayMenuEntry entry) noexcept {
    if (entry == TrayMenuEntry::openSettings) return ",";
    if (entry == TrayMenuEntry::quit) return "q";
    return "";
}

double trayMenuWidth(const std::vector<double>& preferredWidths) {
    constexpr double narrowest = 300, widest = 420;
    // The empty check must come first, since max_element would return end(), which cannot be
    // dereferenced. Widths 250 and 310 give 310, while a single 500 is held to 420.
    const double wanted = preferredWidths.empty() ? narrowest : *std::max_element(preferredWidths.begin(), preferredWidths.end());
    return std::clamp(wanted, narrowest, widest);
}

TrayMenuRefresh trayMenuRefresh(const std::optional<TrayMenuBasis>& built, const TrayMenuBasis& now, bool open) {
    // A menu built without a registry stays so; one built with it follows its revision.
    const bool shortcutsChanged = !built || built->shortcutRevision != now.shortcutRevision;
    // An open menu closes only for a new shortcut revision, such as 3 becoming 4, or another
    // language; other differences, changed preferences included, wait for a later refresh.
    if (open) {
        const bool languageChanged = !built || built->localization != now.localization;
        return shortcutsChanged || languageChanged ? TrayMenuRefresh::closeAndUpdateStatus : TrayMenuRefresh::updateStatus;
    }
    return !built || *built != now ? TrayMenuRefresh::rebuild : TrayMenuRefresh::updateStatus;
}

} // namespace TavikDesktop
