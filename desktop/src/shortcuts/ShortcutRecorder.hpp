#pragma once

// One recorder of the settings window's shortcuts page, without the toolkit: a button showing an
// action's combination that, once started, takes the next key combination typed as the new binding
// if it passes validation. While it records every global shortcut is suspended. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shortcuts/DesktopShortcuts.hpp"

namespace TavikDesktop {

// A combination's text as the recorder and the menu show it: "Ctrl+Alt+Shift+Super+T".
std::string combinationText(KeyCombination combination);

class ShortcutRecorder {
public:
    // A key press: its X keysym and the KeyModifier mask held.
    struct KeyPress {
        std::int64_t keysym = 0;
        std::int64_t modifiers = 0;
        bool autoRepeat = false;
    };

    enum class Tint { recording, bound, unbound };
    enum class Focus { stay, next, previous };

    struct Appearance {
        std::string title;
        Tint tint = Tint::unbound;
        std::string accessibilityLabel; // the action's name
        std::string toolTip;
        bool clearHidden = true;
        std::string clearAccessibilityLabel;
        friend bool operator==(const Appearance&, const Appearance&) = default;
    };

    // What a key press led to while recording: the key is always consumed.
    struct Outcome {
        bool consumed = false;
        std::optional<std::string> alert{}; // a refused combination: the reason to show
        Focus focus = Focus::stay;
    };

    ShortcutRecorder(std::shared_ptr<DesktopShortcuts> shortcuts, ShortcutAction action, DesktopLocalization text);
    ~ShortcutRecorder();
    ShortcutRecorder(const ShortcutRecorder&) = delete;
    ShortcutRecorder& operator=(const ShortcutRecorder&) = delete;

    // Told whenever the appearance may have changed.
    std::function<void()> didChange;

    bool recording() const noexcept { return recording_; }
    void setText(DesktopLocalization text);
    Appearance appearance() const;

    // A click, or Space or Return while focused; nothing while recording or without a window.
    void begin(bool hasWindow = true);
    // Ends a recording without storing anything.
    void endRecording();
    // The clear button.
    void clear();
    // A key press while focused: records when recording; Space or Return starts a recording.
    Outcome keyDown(KeyPress key);

private:
    void refresh();

    std::shared_ptr<DesktopShortcuts> shortcuts_;
    ShortcutAction action_;
    DesktopLocalization text_;
    bool recording_ = false;
};

} // namespace TavikDesktop
