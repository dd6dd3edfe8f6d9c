#include "common/InterfaceFont.hpp"

#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

namespace TavikDesktop {
namespace {

// The first installed face of fontconfig's sans-serif list for `language` that writes `system`.
// Fontconfig's own best match goes by the process's locale too, and a Chinese face, which also
// writes English, wins it under a Chinese locale; the list's order does not.
QString sansSerifFace(const char* language, QFontDatabase::WritingSystem system) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (!pattern) return {};
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    const QStringList installed = QFontDatabase::families(system);
    QString face;
    FcChar8* name = nullptr;
    for (int i = 0; face.isEmpty() && FcPatternGetString(pattern, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
        const QString family = QString::fromUtf8(reinterpret_cast<const char*>(name));
        if (installed.contains(family)) face = family;
    }
    FcPatternDestroy(pattern);
    return face;
}

} // namespace

QStringList interfaceFontFamilies(const DesktopLocalization& localization) {
    const bool chinese = localization == DesktopLocalization::simplifiedChinese();
    const QString english = sansSerifFace("en", QFontDatabase::Latin);
    const QString simplified = sansSerifFace("zh-cn", QFontDatabase::SimplifiedChinese);
    QStringList families;
    for (const QString& face : chinese ? QStringList{simplified, english} : QStringList{english, simplified}) {
        if (!face.isEmpty() && !families.contains(face)) families.push_back(face);
    }
    return families;
}

void applyInterfaceFont(const DesktopLocalization& localization) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return; // no widgets, as in the caption replay
    const QStringList families = interfaceFontFamilies(localization);
    if (families.isEmpty()) return;
    QFont font = QApplication::font();
    if (font.families() == families) return;
    font.setFamilies(families);
    QApplication::setFont(font);
}

} // namespace TavikDesktop
