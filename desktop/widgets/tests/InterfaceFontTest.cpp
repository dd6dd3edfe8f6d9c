#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QImage>
#include <QPainter>

#include "common/InterfaceFont.hpp"
#include "test_support/QtApplication.hpp"

namespace TavikDesktop {
namespace {

// The ink of `text` drawn in `font` at 40 pixels: how far above the baseline its lowest row lies,
// and its advance, both in pixels.
struct Ink {
    int lowestAboveBaseline = -1;
    qreal advance = 0;
};

Ink inkOf(QFont font, const QString& text) {
    font.setPixelSize(40);
    QImage image(120, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    const int baseline = 80;
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(10, baseline, text);
    Ink ink;
    ink.advance = painter.fontMetrics().horizontalAdvance(text);
    painter.end();
    for (int y = image.height() - 1; y >= 0 && ink.lowestAboveBaseline < 0; --y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128) {
                ink.lowestAboveBaseline = baseline - 1 - y;
                break;
            }
    return ink;
}

// Under a Chinese locale (the test also runs with LANG=zh_CN.UTF-8) English text keeps English
// punctuation: the ellipsis sits on the baseline and a quotation mark is narrow.
TEST(InterfaceFont, EnglishTextHasEnglishPunctuationWhateverTheLocale) {
    tavik::test_support::ensureQtApplication();
    applyInterfaceFont(DesktopLocalization::english());
    const QFont font = QApplication::font();
    const Ink ellipsis = inkOf(font, QString::fromUtf8("\u2026"));
    const Ink quote = inkOf(font, QString::fromUtf8("\u201C"));
    EXPECT_GE(ellipsis.lowestAboveBaseline, 0);
    EXPECT_LE(ellipsis.lowestAboveBaseline, 4) << "a centred ellipsis";
    EXPECT_LT(quote.advance, 24) << "a full-width quotation mark";
}

// The Chinese interface keeps its own face first, and either interface reaches both scripts.
TEST(InterfaceFont, EachInterfaceLanguageHasItsFaceFirst) {
    tavik::test_support::ensureQtApplication();
    const QStringList english = interfaceFontFamilies(DesktopLocalization::english());
    const QStringList chinese = interfaceFontFamilies(DesktopLocalization::simplifiedChinese());
    ASSERT_FALSE(english.isEmpty());
    ASSERT_FALSE(chinese.isEmpty());
    EXPECT_TRUE(QFontDatabase::writingSystems(english.front()).contains(QFontDatabase::Latin));
    if (chinese.size() > 1) {
        EXPECT_EQ(chinese.front(), english.back());
        EXPECT_EQ(chinese.back(), english.front());
        EXPECT_TRUE(QFontDatabase::writingSystems(chinese.front()).contains(QFontDatabase::SimplifiedChinese));
    }
    applyInterfaceFont(DesktopLocalization::simplifiedChinese());
    EXPECT_EQ(QApplication::font().families(), chinese);
    applyInterfaceFont(DesktopLocalization::english());
    EXPECT_EQ(QApplication::font().families(), english);
}

} // namespace
} // namespace TavikDesktop
