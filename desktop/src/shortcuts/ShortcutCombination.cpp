/*
 * Gives shortcut actions and key combinations their text forms and decides whether a combination
 * may be bound. The raw action names feed the reverse lookup, the localisation keys and the
 * facility names built by DesktopShortcuts, so renaming one changes all three. Validation keeps no
 * state: bindings and the system check come from the caller.
 */
#include "shortcuts/ShortcutCombination.hpp"

#include "Records/Json.hpp"

namespace TavikDesktop {
namespace {

// X keysyms of the reserved keys.
constexpr std::int64_t keysymComma = 0x2c;
constexpr std::int64_t keysymC = 0x63;
constexpr std::int64_t keysymQ = 0x71;
constexpr std::int64_t keysymW = 0x77;

// Matched as whole combinations: Control+Q (mask 2) is refused, while Control+Shift+Q (mask 3) is
// not in the table.
constexpr std::array<KeyCombination, 4> reserved{{{keysymComma, KeyModifier::control},
                                                  {keysymQ, KeyModifier::control},
                                                  {keysymW, KeyModifier::control},
                                                  {keysymC, KeyModifier::control}}};

// Takes a signed or unsigned JSON integer. An unsigned value above INT64_MAX, such as
// 9223372036854775808, gives none instead of wrapping to a negative number.
std::optional<std::int64_t> integerMember(const TavikServices::JSON& object, std::string_view name) {
    const auto* member = object.find(name);
    if (!member) return std::nullopt;
    if (const auto* value = member->asInt()) return *value;
    if (const auto* value = member->asUint(); value && *value <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(*value);
    return std::nullopt;
}

} // namespace

std::string_view rawValue(ShortcutAction action) noexcept {
    switch (action) {
    case ShortcutAction::transcription: return "transcription";
    case ShortcutAction::translation: return "translation";
    case ShortcutAction::subtitleMode: return "subtitleMode";
    case ShortcutAction::resetPosition: return "resetPosition";
    }
    // Reached only by a value outside the enumerators.
    return "transcription";
}

// The match is exact and case-sensitive: "subtitlemode" gives none.
std::optional<ShortcutAction> shortcutActionFromRaw(std::string_view raw) noexcept {
    for (auto action : allShortcutActions)
        if (rawValue(action) == raw) return action;
    return std::nullopt;
}

std::string displayNameKey(ShortcutAction action) {
    return "shortcuts." + std::string(rawValue(action));
}

// Control+Q is written with key code 113 (0x71) and modifiers 2.
std::string encodeKeyCombination(KeyCombination combination) {
    using TavikServices::JSON;
    return JSON::object({{"carbonKeyCode", JSON::integer(combination.keyCode)},
                         {"carbonModifiers", JSON::integer(combination.modifiers)}})
        .dump();
}

std::optional<KeyCombination> decodeKeyCombination(std::string_view text) {
    try {
        const auto json = TavikServices::JSON::parse(text);
        auto keyCode = integerMember(json, "carbonKeyCode");
        auto modifiers = integerMember(json, "carbonModifiers");
        if (!keyCode || !modifiers) return std::nullopt;
        return KeyCombination{*keyCode, *modifiers};
    } catch (const TavikServices::JsonError&) {
        return std::nullopt;
    }
}

std::optional<std::string> validateShortcut(KeyCombination candidate, ShortcutAction action,
                                            const std::map<ShortcutAction, KeyCombination>& saved,
                                            const std::function<bool(KeyCombination)>& takenBySystem,
                                            const DesktopLocalization& localization) {
    for (auto other : allShortcutActions) {
        if (other == action) continue; // recording the same combination again is allowed
        auto bound = saved.find(other);
        if (bound != saved.end() && bound->second == candidate)
            return localizedText("shortcuts.conflict", {localizedText(displayNameKey(other), localization)}, localization);
    }
    // Shift does not count: Shift alone is 1, and 1 & 14 is 0, so it is refused; Control+Shift is
    // 3, and 3 & 14 is 2, which passes.
    if (!(candidate.modifiers & (KeyModifier::control | KeyModifier::alt | KeyModifier::super)))
        return localizedText("shortcuts.modifiers_required", localization);
    for (const auto& combination : reserved)
        if (combination == candidate) return localizedText("shortcuts.reserved", localization);
    // Asked last, so a combination refused above never reaches the callback. An empty callback
    // skips this test.
    if (takenBySystem && takenBySystem(candidate)) return localizedText("shortcuts.system_conflict", localization);
    return std::nullopt;
}

} // namespace TavikDesktop
