#pragma once

// The frames of our windows that a person reads and moves, title bars included: the settings
// window, the status window, the pickers and dialogs. Caption, preview and feedback windows (without
// a frame), menus and tool tips are not among them. Main thread only.

#include <QRect>

#include <vector>

#include "windows/Placement.hpp"

class QWidget;

namespace TavikDesktop {

// Every such window shown now, but `except`.
std::vector<PlacementRect> titledWindowFrames(const QWidget* except);

PlacementRect placementRect(const QRect& rect);

} // namespace TavikDesktop
