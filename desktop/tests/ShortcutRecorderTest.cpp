/*
 * Exercises ShortcutRecorder on top of a real DesktopShortcuts whose hot keys live in
 * FakeFacility. Starting to record marks the shortcuts as recording and suspends the facility's
 * keys; a deciding key press, clear, endRecording or the recorder's destruction ends that state.
 * The tests therefore compare three places: what the recorder reports, what binding is stored, and
 * whether the hot keys are back.
 */
#include <gtest/gtest.h>

#include "shortcuts/ShortcutRecorder.hpp"
#include "ShortcutTestSupport.hpp"

using namespace TavikDesktop;
using namespace TavikDesktop::testing;
using Key = ShortcutRecorder::KeyPress;
using Tint = ShortcutRecorder::Tint;
using Focus = ShortcutRecorder::Focus;

namespace {

using namespace KeyModifier; // shift, control, alt

// The recorder edits the transcription shortcut. Translation has a binding too, so that a recorded
// combination can collide with another action.
struct RecorderFixture {
    std::shared_ptr<tavik::platform::ManualMainLoop> main = std::make_shared<tavik::platform::ManualMainLoop>();
    std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
    std::shared_ptr<DesktopShortcuts> shortcuts;
    std::unique_ptr<ShortcutRecorder> recorder;

    RecorderFixture() {
        // These names are the action names behind the "tavik" prefix given to make below; with
        // other names the stored bindings would not be found.
        facility->bindings = {{"tavik_transcription", ctrlAltR}, {"tavik_translation", ctrlAltT}};
        shortcuts = DesktopShortcuts::make("tavik", facility, main);
        // With keys() a text appears as its key, with an argument in parentheses, so the
        // expectations do not depend on any translation's wording.
        recorder = std::make_unique<ShortcutRecorder>(shortcuts, ShortcutAction::transcription, DesktopLocalization::keys());
    }
    // Reads the binding from the shortcuts and not from the recorder, so a test sees what was
    // really stored.
    std::optional<KeyCombination> bound() const { return shortcuts->shortcut(ShortcutAction::transcription); }
};

} // namespace

TEST(ShortcutRecorder, Appearance) {
    RecorderFixture f;
    auto shown = f.recorder->appearance();
    EXPECT_EQ(shown.title, "Ctrl+Alt+R");
    EXPECT_EQ(shown.tint, Tint::bound);
    EXPECT_FALSE(shown.clearHidden);
    EXPECT_EQ(shown.accessibilityLabel, "shortcuts.transcription");
    EXPECT_EQ(shown.clearAccessibilityLabel, "shortcuts.clear(shortcuts.transcription)");

    f.recorder->begin();
    shown = f.recorder->appearance();
    EXPECT_EQ(shown.title, "shortcuts.press");
    EXPECT_EQ(shown.tint, Tint::recording);
    EXPECT_TRUE(shown.clearHidden);
    EXPECT_TRUE(f.shortcuts->isRecording());
    EXPECT_TRUE(f.facility->suspended);

    // Clearing in the middle of a recording does two things: it removes the binding and it ends
    // the recording, which is why the facility is no longer suspended.
    f.recorder->clear();
    shown = f.recorder->appearance();
    EXPECT_EQ(shown.title, "shortcuts.not_set");
    EXPECT_EQ(shown.tint, Tint::unbound);
    EXPECT_TRUE(shown.clearHidden);
    EXPECT_FALSE(f.facility->suspended);
}

TEST(ShortcutRecorder, RecordingKeys) {
    struct Case {
        const char* name;
        Key key;
        std::optional<KeyCombination> bound;
        std::optional<std::string> alert;
        Focus focus;
        // False for rejected keys as well: a conflict shows its alert, keeps Ctrl+Alt+R and ends
        // the recording. Only a lone modifier and an auto-repeat leave the recorder waiting.
        bool stillRecording;
    };
    // The expected key is lower case. Shift makes the key arrive as 0x51, and it must be stored as
    // 0x71 so that one combination has one form.
    const KeyCombination ctrlShiftQ{0x71, control | shift};
    const Case cases[] = {
        {"escape keeps the binding", {0xff1b}, ctrlAltR, std::nullopt, Focus::stay, false},
        {"backspace clears", {0xff08}, std::nullopt, std::nullopt, Focus::stay, false},
        {"delete clears", {0xffff}, std::nullopt, std::nullopt, Focus::stay, false},
        {"tab moves on", {0xff09}, ctrlAltR, std::nullopt, Focus::next, false},
        {"shift-tab moves back", {0xfe20, shift}, ctrlAltR, std::nullopt, Focus::previous, false},
        {"a modifier alone", {0xffe3, control}, ctrlAltR, std::nullopt, Focus::stay, true},
        {"an auto-repeat", {0x6b, control, true}, ctrlAltR, std::nullopt, Focus::stay, true},
        {"letter without modifier", {0x61}, ctrlAltR, "shortcuts.modifiers_required", Focus::stay, false},
        {"control-q", {0x71, control}, ctrlAltR, "shortcuts.reserved", Focus::stay, false},
        {"bound to translation", {0x74, control | alt}, ctrlAltR, "shortcuts.conflict(shortcuts.translation)", Focus::stay, false},
        {"control-shift-q, typed upper case", {0x51, control | shift}, ctrlShiftQ, std::nullopt, Focus::stay, false},
        {"control-escape records", {0xff1b, control}, KeyCombination{0xff1b, control}, std::nullopt, Focus::stay, false},
    };
    for (const auto& c : cases) {
        // A new fixture for each key, since many of the cases end the recording or change the
        // binding.
        RecorderFixture f;
        f.recorder->begin();
        const auto outcome = f.recorder->keyDown(c.key);
        // While recording, even a rejected key or a lone modifier is consumed, so it does not also
        // act on the window.
        EXPECT_TRUE(outcome.consumed) << c.name;
        EXPECT_EQ(outcome.alert, c.alert) << c.name;
        EXPECT_EQ(outcome.focus, c.focus) << c.name;
        EXPECT_EQ(f.recorder->recording(), c.stillRecording) << c.name;
        EXPECT_EQ(f.shortcuts->isRecording(), c.stillRecording) << c.name;
        EXPECT_EQ(f.bound(), c.bound) << c.name;
    }
}

TEST(ShortcutRecorder, StartsOnlyWhenIdleAndInAWindow) {
    RecorderFixture f;
    // With false the request to start is turned down, and the recorder stays idle.
    f.recorder->begin(false);
    EXPECT_FALSE(f.recorder->recording());
    EXPECT_FALSE(f.recorder->keyDown({0x61}).consumed); // other keys pass on while idle
    EXPECT_TRUE(f.recorder->keyDown({0x20}).consumed);  // Space starts
    EXPECT_TRUE(f.recorder->recording());
    // Ending this way gives up the recording without touching the stored binding.
    f.recorder->endRecording(); // a click elsewhere, focus lost, the window closing
    EXPECT_FALSE(f.shortcuts->isRecording());
    EXPECT_EQ(f.bound(), ctrlAltR);
}

TEST(ShortcutRecorder, GoingAwayWhileRecordingResumesShortcuts) {
    RecorderFixture f;
    f.recorder->begin();
    // Destroys the recorder without ending the recording first; its destruction has to resume the
    // hot keys, or they would stay suspended with nobody left to enable them.
    f.recorder.reset();
    EXPECT_FALSE(f.shortcuts->isRecording());
    EXPECT_FALSE(f.facility->suspended);
}

TEST(ShortcutRecorder, CombinationText) {
    // The modifiers are bits in a mask and carry no order, so the text sets its own: Ctrl, Alt,
    // Shift, Super, whatever the order here. A letter is shown in upper case.
    EXPECT_EQ(combinationText({0x71, control | alt | shift | KeyModifier::super}), "Ctrl+Alt+Shift+Super+Q");
    EXPECT_EQ(combinationText({0xffc1, alt}), "Alt+F4");
    EXPECT_EQ(combinationText({0x2c, control}), "Ctrl+,");
    EXPECT_EQ(combinationText({0x20, control}), "Ctrl+Space");
}
