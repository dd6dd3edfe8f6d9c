/*
 * Runs a table of Qt key events through shortcutKeyPress and compares the keysym, modifier mask
 * and repeat flag it returns.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "shortcuts/ShortcutKeyPress.hpp"
#include "test_support/QtApplication.hpp"

using namespace TavikDesktop;

TEST(ShortcutKeyPress, QtKeysBecomeKeysymsAndModifierMasksTheRecorderTakes) {
    tavik::test_support::ensureQtApplication(); // offscreen: the keysym comes from the Qt key
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        std::int64_t keysym;
        std::int64_t mask;
    };
    // Printable keys give their character code, so Ctrl+Alt+T yields 'T' whatever the modifiers;
    // F12 and Escape give X keysyms. A key that has none yields 0, yet its modifiers are still
    // reported.
    const Case cases[] = {
        {"Ctrl+Alt+T", Qt::Key_T, Qt::ControlModifier | Qt::AltModifier, false, 'T', KeyModifier::control | KeyModifier::alt},
        {"Super+Shift+comma", Qt::Key_Comma, Qt::MetaModifier | Qt::ShiftModifier, false, ',', KeyModifier::super | KeyModifier::shift},
        {"Ctrl+F12, repeated", Qt::Key_F12, Qt::ControlModifier, true, 0xffc9, KeyModifier::control},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, false, 0xff1b, 0},
        {"a key without an X keysym", Qt::Key_LaunchMail, Qt::ControlModifier, false, 0, KeyModifier::control},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The event's text is left empty, so the keysym cannot be taken from a typed character.
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, QString(), c.autoRepeat);
        const auto press = shortcutKeyPress(event);
        EXPECT_EQ(press.keysym, c.keysym);
        EXPECT_EQ(press.modifiers, c.mask);
        EXPECT_EQ(press.autoRepeat, c.autoRepeat);
    }
}
