/*
 * Builds the page's rows once, as localization keys rather than texts, and hands out one shared
 * list that stays valid until the program ends.
 */
#include "shortcuts/ShortcutsPage.hpp"

namespace TavikDesktop {
namespace {

ShortcutsPageLine recorder(ShortcutAction action) {
    return {ShortcutsPageLine::Kind::recorder, action, displayNameKey(action)};
}

} // namespace

const std::vector<ShortcutsPageGroup>& ShortcutsPage::groups() {
    // Made on the first call; a language change needs no new list, as it holds only keys.
    static const std::vector<ShortcutsPageGroup> layout{
        {"shortcuts.transcription_translation",
         {recorder(ShortcutAction::transcription), recorder(ShortcutAction::translation)}},
        {"tray.captions_label",
         {recorder(ShortcutAction::subtitleMode),
          {ShortcutsPageLine::Kind::note, ShortcutAction::subtitleMode, "shortcuts.subtitle_help"},
          recorder(ShortcutAction::resetPosition)}},
    };
    return layout;
}

} // namespace TavikDesktop
