#include "settings/ApplicationIcon.hpp"

namespace TavikDesktop {

QIcon applicationIcon() { return QIcon(QStringLiteral(":/tavik/tavik.svg")); }

} // namespace TavikDesktop
