#pragma once

// The shortcuts page's layout without the toolkit: two groups of recorder rows, the caption-mode
// note between the caption rows, and the registry's own message in red below them.

#include <optional>
#include <string>
#include <vector>

#include "shortcuts/DesktopShortcuts.hpp"

namespace TavikDesktop {

struct ShortcutsPageLine {
    enum class Kind { recorder, note };
    Kind kind = Kind::recorder;
    ShortcutAction action = ShortcutAction::transcription; // for a recorder row
    std::string key;                                       // the row's label key, or the note's key
    friend bool operator==(const ShortcutsPageLine&, const ShortcutsPageLine&) = default;
};

struct ShortcutsPageGroup {
    std::string titleKey;
    std::vector<ShortcutsPageLine> lines;
    friend bool operator==(const ShortcutsPageGroup&, const ShortcutsPageGroup&) = default;
};

struct ShortcutsPage {
    static constexpr double recorderWidth = 170;
    static constexpr double recorderHeight = 28;

    static const std::vector<ShortcutsPageGroup>& groups();
    // The registry's message, shown verbatim; a refused recording shows the recorder's own alert
    // instead, so this is only what the registry reports itself.
    static std::optional<std::string> error(const DesktopShortcuts& shortcuts) { return shortcuts.error(); }
};

} // namespace TavikDesktop
