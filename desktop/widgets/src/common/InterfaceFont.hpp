#pragma once

// The widgets' font for the interface language. Fontconfig gives the sans-serif face of the
// process's locale, so under a Chinese locale English text took a Chinese face's punctuation (a
// centred ellipsis, full-width quotes); the interface asks for its own language's face instead,
// with the other language's face after it for the characters the first lacks.

#include <QString>
#include <QStringList>

#include "localization/Localization.hpp"

namespace TavikDesktop {

// The families of the interface's font, its own language's face first.
QStringList interfaceFontFamilies(const DesktopLocalization& localization);

// Sets the application's font to those families, keeping its size; without a widgets application,
// nothing. Main thread.
void applyInterfaceFont(const DesktopLocalization& localization);

} // namespace TavikDesktop
