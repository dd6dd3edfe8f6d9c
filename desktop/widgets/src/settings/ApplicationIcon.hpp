#pragma once

// The application's icon, drawn from the one SVG of the source tree (compiled in as a resource):
// the status item, the about page and the desktop's windows show it.

#include <QIcon>

namespace TavikDesktop {

QIcon applicationIcon();
// The application's icon with a red exclamation badge: what the status item shows while an issue
// stands. Drawn here, so that it shows without an icon theme.
QIcon alertIcon();

} // namespace TavikDesktop
