/*
 * Runs the recording of one action's shortcut: keyDown starts it, ends it, or turns a press into a
 * combination that the shared DesktopShortcuts validates and stores. begin and endRecording change
 * the local flag and the hot keys' suspension together, so recording should be switched only
 * through them. appearance builds the texts afresh from the binding and the flag, and refresh
 * tells the view to ask for them again.
 */
#include "shortcuts/ShortcutRecorder.hpp"

#include <cstdio>
#include <utility>

namespace TavikDesktop {
namespace {

// X keysyms the recorder treats specially.
constexpr std::int64_t keySpace = 0x20;
constexpr std::int64_t keyBackSpace = 0xff08;
constexpr std::int64_t keyTab = 0xff09;
constexpr std::int64_t keyLeftTab = 0xfe20; // Shift-Tab
constexpr std::int64_t keyReturn = 0xff0d;
constexpr std::int64_t keyEnter = 0xff8d;
constexpr std::int64_t keyEscape = 0xff1b;
constexpr std::int64_t keyDelete = 0xffff;
constexpr std::int64_t keyF1 = 0xffbe;
constexpr std::int64_t keyF35 = 0xffe0;

bool modifierKey(std::int64_t keysym) {
    // The first range starts right after keyF35 (0xffe0), so function keys are not taken for
    // modifiers.
    return (keysym >= 0xffe1 && keysym <= 0xffee) || (keysym >= 0xfe01 && keysym <= 0xfe13); // Shift_L…Hyper_R, ISO levels
}

// Control+Shift with keysym 'Q' (0x51) becomes key code 0x71 and mask 3. Bits outside the known
// modifiers are dropped, as they would break equality with stored and reserved combinations.
std::optional<KeyCombination> combinationOf(const ShortcutRecorder::KeyPress& key) {
    if (key.keysym == 0 || modifierKey(key.keysym)) return std::nullopt;
    std::int64_t keysym = key.keysym;
    if (keysym >= 'A' && keysym <= 'Z') keysym += 'a' - 'A'; // bindings keep the unshifted letter
    return KeyCombination{keysym, key.modifiers & KeyModifier::all};
}

// Space lies outside the printable range so that it gets a readable name. Function keys count from
// keyF1: 0xffc9 - 0xffbe + 1 gives "F12".
std::string keyName(std::int64_t keysym) {
    if (keysym > keySpace && keysym < 0x7f) {
        char c = static_cast<char>(keysym);
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return std::string(1, c);
    }
    if (keysym >= keyF1 && keysym <= keyF35) return "F" + std::to_string(keysym - keyF1 + 1);
    switch (keysym) {
    case keySpace: return "Space";
    case keyReturn: return "Return";
    case keyEnter: return "Enter";
    case keyTab: return "Tab";
    case keyEscape: return "Esc";
    case keyBackSpace: return "Backspace";
    case keyDelete: return "Delete";
    case 0xff50: return "Home";
    case 0xff51: return "Left";
    case 0xff52: return "Up";
    case 0xff53: return "Right";
    case 0xff54: return "Down";
    case 0xff55: return "Page Up";
    case 0xff56: return "Page Down";
    case 0xff57: return "End";
    case 0xff63: return "Insert";
    default: break;
    }
    // Room for "0x", up to 16 hex digits and the terminator.
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(keysym));
    return hex;
}

} // namespace

// The modifier order is fixed, whatever order the keys were pressed in: mask 3 with 0x71 reads
// "Ctrl+Shift+Q".
std::string combinationText(KeyCombination combination) {
    std::string text;
    if (combination.modifiers & KeyModifier::control) text += "Ctrl+";
    if (combination.modifiers & KeyModifier::alt) text += "Alt+";
    if (combination.modifiers & KeyModifier::shift) text += "Shift+";
    if (combination.modifiers & KeyModifier::super) text += "Super+";
    return text + keyName(combination.keyCode);
}

ShortcutRecorder::ShortcutRecorder(std::shared_ptr<DesktopShortcuts> shortcuts, ShortcutAction action, DesktopLocalization text)
    : shortcuts_(std::move(shortcuts)), action_(action), text_(std::move(text)) {
    // This field belongs to the shared object, so recorders using the same one overwrite each
    // other's localisation.
    shortcuts_->localization = text_;
}

ShortcutRecorder::~ShortcutRecorder() {
    // A recorder that goes away mid-recording must not leave the global shortcuts suspended.
    if (recording_) shortcuts_->setRecording(false);
}

void ShortcutRecorder::refresh() {
    shortcuts_->localization = text_; // validation texts follow the settings window's language
    if (didChange) didChange();
}

void ShortcutRecorder::setText(DesktopLocalization text) {
    text_ = std::move(text);
    refresh();
}

ShortcutRecorder::Appearance ShortcutRecorder::appearance() const {
    const auto binding = shortcuts_->shortcut(action_);
    Appearance appearance;
    appearance.title = recording_ ? localizedText("shortcuts.press", text_)
                       : binding  ? combinationText(*binding)
                                  : localizedText("shortcuts.not_set", text_);
    appearance.tint = recording_ ? Tint::recording : binding ? Tint::bound : Tint::unbound;
    appearance.accessibilityLabel = localizedText(displayNameKey(action_), text_);
    appearance.toolTip = localizedText("shortcuts.record_help", text_);
    appearance.clearHidden = !binding || recording_;
    // Uses the label set above, so that assignment has to come first.
    appearance.clearAccessibilityLabel = localizedText("shortcuts.clear", {appearance.accessibilityLabel}, text_);
    return appearance;
}

void ShortcutRecorder::begin(bool hasWindow) {
    if (recording_ || !hasWindow) return;
    recording_ = true;
    shortcuts_->setRecording(true);
    refresh();
}

void ShortcutRecorder::endRecording() {
    if (!recording_) return;
    recording_ = false;
    shortcuts_->setRecording(false);
    refresh();
}

void ShortcutRecorder::clear() {
    // Hot keys are active again before the binding is removed. Outside recording this call does
    // nothing.
    endRecording();
    shortcuts_->setShortcut(std::nullopt, action_);
    refresh();
}

ShortcutRecorder::Outcome ShortcutRecorder::keyDown(KeyPress key) {
    if (!recording_) {
        if (key.keysym == keySpace || key.keysym == keyReturn || key.keysym == keyEnter) {
            begin();
            return {true};
        }
        return {false};
    }
    // While recording, each press counts as handled, including those that are ignored or refused.
    Outcome outcome{true};
    // Otherwise holding the Space that began the recording would submit Space itself and end it.
    if (key.autoRepeat) return outcome;
    const bool commandKeys = key.modifiers & (KeyModifier::control | KeyModifier::alt | KeyModifier::super);
    // Plain Tab and Shift+Tab leave the field, so keyboard users are not trapped; Control+Tab goes
    // on as a candidate.
    if ((key.keysym == keyTab || key.keysym == keyLeftTab) && !commandKeys) {
        endRecording();
        // Shift+Tab can arrive as its own keysym or as Tab with the Shift bit; both move
        // backwards.
        outcome.focus = key.keysym == keyLeftTab || (key.modifiers & KeyModifier::shift) ? Focus::previous : Focus::next;
        return outcome;
    }
    // Only bare keys edit or cancel here: Control+Backspace falls through and can be recorded.
    if (!(key.modifiers & KeyModifier::all)) {
        if (key.keysym == keyBackSpace || key.keysym == keyDelete) {
            clear();
            return outcome;
        }
        if (key.keysym == keyEscape) {
            endRecording();
            return outcome;
        }
    }
    const auto combination = combinationOf(key);
    if (!combination) return outcome; // a modifier alone: keep recording
    auto refused = shortcuts_->validate(*combination, action_);
    // Recording ends before the new binding is stored. Ending it afterwards would raise the
    // revision and discard the posted check that rolls back a binding whose hot key stays
    // inactive.
    endRecording();
    if (refused) {
        // The previous binding is untouched, and another attempt needs a new begin.
        outcome.alert = std::move(refused);
        return outcome;
    }
    shortcuts_->setShortcut(*combination, action_);
    refresh();
    return outcome;
}

} // namespace TavikDesktop
