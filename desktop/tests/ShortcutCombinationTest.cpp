/*
 * Checks the rules for global shortcuts: which key combinations an action may take, how a
 * combination is written to and read from JSON, and how actions map to their stored names.
 * Validation gets the saved shortcuts and a test for system shortcuts as arguments, so no real
 * keyboard or desktop is involved.
 */
#include <gtest/gtest.h>

#include "shortcuts/ShortcutCombination.hpp"

using namespace TavikDesktop;

namespace {

// The letters are the codes of the lowercase characters, even for combinations with shift. K is
// 0x6b, which the stored form shows as 107.
constexpr std::int64_t keyA = 0x61, keyQ = 0x71, keyW = 0x77, keyComma = 0x2c, keyK = 0x6b;
using namespace KeyModifier;

} // namespace

TEST(ShortcutCombination, Validation) {
    const std::map<ShortcutAction, KeyCombination> saved{{ShortcutAction::translation, {keyK, control | alt}}};
    // Stands in for the desktop's own shortcuts; here only super with W is taken.
    const auto systemTaken = [](KeyCombination c) { return c == KeyCombination{keyW, super}; };
    struct Case {
        const char* name;
        KeyCombination candidate;
        ShortcutAction action;
        std::optional<std::string> result;
    };
    // Control and alt with K is refused for transcription but accepted for translation, which
    // already owns it. Shift alone does not count as a modifier. The reserved keys are matched
    // with control exactly, so adding shift, or using alt instead, makes Q available.
    const Case cases[] = {
        {"bound to another action", {keyK, control | alt}, ShortcutAction::transcription,
         "shortcuts.conflict(shortcuts.translation)"},
        {"same action again", {keyK, control | alt}, ShortcutAction::translation, std::nullopt},
        {"shift alone", {keyA, shift}, ShortcutAction::transcription, "shortcuts.modifiers_required"},
        {"no modifier", {keyA, 0}, ShortcutAction::transcription, "shortcuts.modifiers_required"},
        {"control-q", {keyQ, control}, ShortcutAction::transcription, "shortcuts.reserved"},
        {"control-comma", {keyComma, control}, ShortcutAction::subtitleMode, "shortcuts.reserved"},
        {"control-w", {keyW, control}, ShortcutAction::resetPosition, "shortcuts.reserved"},
        {"control-shift-q", {keyQ, control | shift}, ShortcutAction::transcription, std::nullopt},
        {"alt-q", {keyQ, alt}, ShortcutAction::transcription, std::nullopt},
        {"taken by the desktop", {keyW, super}, ShortcutAction::transcription, "shortcuts.system_conflict"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validateShortcut(c.candidate, c.action, saved, systemTaken, DesktopLocalization::keys()), c.result)
            << c.name;
}

TEST(ShortcutCombination, ConflictNamesTheOtherActionInTheInterfaceLanguage) {
    const std::map<ShortcutAction, KeyCombination> saved{{ShortcutAction::translation, {keyK, control}}};
    // An empty function is passed for the system check, so validation has to work without one.
    EXPECT_EQ(validateShortcut({keyK, control}, ShortcutAction::transcription, saved, {}, DesktopLocalization::english()),
              "Already used for Turn translation on or off.");
}

TEST(ShortcutCombination, StoredForm) {
    const KeyCombination combination{keyK, control | shift};
    // Control and shift together are stored as 3. The text is compared exactly, so a changed name
    // or member order fails here even if decoding still works.
    EXPECT_EQ(encodeKeyCombination(combination), R"({"carbonKeyCode":107,"carbonModifiers":3})");
    EXPECT_EQ(decodeKeyCombination(encodeKeyCombination(combination)), combination);
    // Empty, cut off, of the wrong kind, without modifiers, with a text code or with a fractional
    // one: each gives no combination at all, not one with a guessed or rounded part.
    for (const char* bad : {"", "{", "[]", R"({"carbonKeyCode":107})", R"({"carbonKeyCode":"k","carbonModifiers":3})",
                            R"({"carbonKeyCode":1.5,"carbonModifiers":3})"})
        EXPECT_EQ(decodeKeyCombination(bad), std::nullopt) << bad;
}

TEST(ShortcutCombination, RawValues) {
    // The round trip covers each listed action, so one whose name cannot be read back fails here.
    for (auto action : allShortcutActions) EXPECT_EQ(shortcutActionFromRaw(rawValue(action)), action);
    EXPECT_EQ(rawValue(ShortcutAction::subtitleMode), "subtitleMode");
    EXPECT_EQ(displayNameKey(ShortcutAction::resetPosition), "shortcuts.resetPosition");
    // An unknown spelling gives no action and does not fall back to one.
    EXPECT_EQ(shortcutActionFromRaw("Transcription"), std::nullopt);
}
