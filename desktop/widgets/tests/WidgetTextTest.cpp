/*
 * Checks that qtText keeps non-ASCII UTF-8 text intact and that an unknown key comes back as
 * itself.
 */
#include <gtest/gtest.h>

#include "common/WidgetText.hpp"

namespace TavikDesktop {
namespace {

TEST(WidgetText, KeepsEveryCharacterOfTheTable) {
    EXPECT_EQ(qtText("字幕 — ok"), QString::fromUtf8("字幕 — ok"));
    EXPECT_EQ(localizedQtText("missing.key", DesktopLocalization::english()), QStringLiteral("missing.key"));
}

} // namespace
} // namespace TavikDesktop
