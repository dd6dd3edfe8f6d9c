/*
 * Turns a Qt key event into a keysym and a modifier mask, taking the native key on the xcb
 * platform and otherwise working the keysym out from the Qt key by range checks and a table.
 */
#include "shortcuts/ShortcutKeyPress.hpp"

#include <QGuiApplication>
#include <QKeyEvent>

#include <utility>

namespace TavikDesktop {
namespace {

// X keysyms of the Qt keys outside Latin-1.
std::int64_t keysymOfQtKey(int key) {
    // In this range Qt key codes, Latin-1 and X keysyms share their numbers. Qt::Key_A is 0x41 and
    // comes out as 0x41, the capital's keysym, whether or not Shift is held.
    if (key >= 0x20 && key <= 0xff) return key;
    // Function keys run without gaps in both numberings, so only the offset counts: F5 gives
    // 0xffbe + 4 = 0xffc2.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return 0xffbe + (key - Qt::Key_F1);
    constexpr std::pair<int, std::int64_t> keys[] = {
        {Qt::Key_Escape, 0xff1b},   {Qt::Key_Tab, 0xff09},     {Qt::Key_Backtab, 0xfe20},  {Qt::Key_Backspace, 0xff08},
        {Qt::Key_Return, 0xff0d},   {Qt::Key_Enter, 0xff8d},   {Qt::Key_Insert, 0xff63},   {Qt::Key_Delete, 0xffff},
        {Qt::Key_Pause, 0xff13},    {Qt::Key_Print, 0xff61},   {Qt::Key_Home, 0xff50},     {Qt::Key_End, 0xff57},
        {Qt::Key_Left, 0xff51},     {Qt::Key_Up, 0xff52},      {Qt::Key_Right, 0xff53},    {Qt::Key_Down, 0xff54},
        {Qt::Key_PageUp, 0xff55},   {Qt::Key_PageDown, 0xff56}, {Qt::Key_Shift, 0xffe1},   {Qt::Key_Control, 0xffe3},
        {Qt::Key_Meta, 0xffeb},     {Qt::Key_Alt, 0xffe9},     {Qt::Key_CapsLock, 0xffe5}, {Qt::Key_NumLock, 0xff7f},
        {Qt::Key_Super_L, 0xffeb},  {Qt::Key_Super_R, 0xffec}, {Qt::Key_Menu, 0xff67},
    };
    for (const auto& [qt, keysym] : keys)
        if (qt == key) return keysym;
    return 0;
}

} // namespace

ShortcutRecorder::KeyPress shortcutKeyPress(const QKeyEvent& event) {
    ShortcutRecorder::KeyPress press;
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    // A native key of 0, as in an event built by hand, falls back to the Qt key on xcb too.
    press.keysym = x11 && event.nativeVirtualKey() != 0 ? static_cast<std::int64_t>(event.nativeVirtualKey())
                                                          : keysymOfQtKey(event.key());
    const auto modifiers = event.modifiers();
    if (modifiers & Qt::ShiftModifier) press.modifiers |= KeyModifier::shift;
    if (modifiers & Qt::ControlModifier) press.modifiers |= KeyModifier::control;
    if (modifiers & Qt::AltModifier) press.modifiers |= KeyModifier::alt;
    if (modifiers & Qt::MetaModifier) press.modifiers |= KeyModifier::super; // the Super key on X11
    press.autoRepeat = event.isAutoRepeat();
    return press;
}

} // namespace TavikDesktop
