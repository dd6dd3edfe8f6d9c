#pragma once

// The four global-shortcut actions, a key combination (an X keysym and our modifier mask, stored as
// "carbonKeyCode" and "carbonModifiers"), and the check a freshly recorded combination must pass.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "localization/Localization.hpp"

namespace TavikDesktop {

enum class ShortcutAction { transcription, translation, subtitleMode, resetPosition };

inline constexpr std::array<ShortcutAction, 4> allShortcutActions{
    ShortcutAction::transcription, ShortcutAction::translation, ShortcutAction::subtitleMode,
    ShortcutAction::resetPosition};

std::string_view rawValue(ShortcutAction action) noexcept;
std::optional<ShortcutAction> shortcutActionFromRaw(std::string_view raw) noexcept;
// "shortcuts." and the raw value.
std::string displayNameKey(ShortcutAction action);

// Our modifier mask; the Control key takes the part other desktops give their command key.
namespace KeyModifier {
inline constexpr std::int64_t shift = 1 << 0;
inline constexpr std::int64_t control = 1 << 1;
inline constexpr std::int64_t alt = 1 << 2;
inline constexpr std::int64_t super = 1 << 3;
inline constexpr std::int64_t all = shift | control | alt | super;
} // namespace KeyModifier

// A binding: the key's unshifted X keysym (letters in lower case) and a KeyModifier mask.
struct KeyCombination {
    std::int64_t keyCode = 0;
    std::int64_t modifiers = 0;
    friend bool operator==(const KeyCombination&, const KeyCombination&) = default;
};

// The stored form: {"carbonKeyCode":…,"carbonModifiers":…}.
std::string encodeKeyCombination(KeyCombination combination);
// None for text that is not that object with two integer members (bad stored values read as unbound).
std::optional<KeyCombination> decodeKeyCombination(std::string_view text);

// Why `candidate` cannot be bound to `action`, localised; none when it can. Checked in order: bound
// to another action ("shortcuts.conflict" with that action's name), no Control, Alt or Super
// ("shortcuts.modifiers_required"), Control with comma, Q, W or C alone ("shortcuts.reserved"),
// taken by the desktop ("shortcuts.system_conflict").
std::optional<std::string> validateShortcut(KeyCombination candidate, ShortcutAction action,
                                            const std::map<ShortcutAction, KeyCombination>& saved,
                                            const std::function<bool(KeyCombination)>& takenBySystem,
                                            const DesktopLocalization& localization);

} // namespace TavikDesktop
