/*
 * Checks the number controls of the settings: the preset menu, the stepper, the digits of a
 * locale, and the conversion of stored doubles to whole sizes and percentages. A stored font size
 * is first made whole by integerValue() and then handed to menuOptions(), so a size that is not a
 * preset is still listed.
 */
#include "settings/NumericPresetControl.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

using Numbers = std::vector<std::int64_t>;

TEST(NumericPresetControlTest, MenuHoldsThePresetsAndTheCurrentValueOnceInOrder) {
    const NumericPresetControl fonts = FontSizeControl::control("settings.original_font_size");
    struct Case {
        std::int64_t value;
        Numbers expected;
    };
    const Case cases[] = {
        {20, {12, 14, 16, 18, 20, 24, 28, 32, 36, 40, 48}},
        {22, {12, 14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 48}},
        {8, {8, 12, 14, 16, 18, 20, 24, 28, 32, 36, 40, 48}},   // below the range, still listed
        {60, {12, 14, 16, 18, 20, 24, 28, 32, 36, 40, 48, 60}}, // above it
    };
    for (const Case& c : cases) EXPECT_EQ(fonts.menuOptions(c.value), c.expected) << c.value;

    // The presets are out of order and hold 8 twice. The menu sorts them and drops the repeat, and
    // the current 16 adds no second entry.
    const NumericPresetControl unsorted{"history", {32, 8, 16, 8}, 1, 64};
    EXPECT_EQ(unsorted.menuOptions(16), (Numbers{8, 16, 32}));
}

TEST(NumericPresetControlTest, StepperStaysWithinItsBounds) {
    // Without presets, which shows that stepping depends on the bounds alone.
    const NumericPresetControl control{"size", {}, 12, 48};
    struct Case {
        std::int64_t value, up, down;
    };
    // A step is limited to the bounds but does not move against its direction. From 8, up gives 9,
    // raised to 12; down stays at 8, because the limit would lift it to 12. From 60, down gives
    // 59, lowered to 48, and up stays.
    const Case cases[] = {
        {20, 21, 19}, {12, 13, 12}, {48, 48, 47},
        {8, 12, 8},   // outside below: stepping up enters the range, down does not move it
        {60, 60, 48}, // outside above
    };
    for (const Case& c : cases) {
        EXPECT_EQ(control.stepUp(c.value), c.up) << c.value;
        EXPECT_EQ(control.stepDown(c.value), c.down) << c.value;
    }
}

TEST(NumericPresetControlTest, NumbersFollowTheLocaleWithoutGrouping) {
    EXPECT_EQ(presetNumberText(1000, "en_US"), "1000");
    // German would normally write 1.234.567; the separators are left out.
    EXPECT_EQ(presetNumberText(1234567, "de_DE"), "1234567");
    EXPECT_EQ(presetNumberText(-5, "en_US"), "-5");
    EXPECT_EQ(presetNumberText(42, "ar_EG"), "\u0664\u0662"); // Arabic-Indic digits
}

TEST(FontSizeControlTest, StoredSizesShowTruncatedAndUnshowableOnesClamped) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double stored;
        std::int64_t shown;
    };
    // Fractions are cut towards zero, so -3.7 gives -3. Values that fit the integer type are not
    // held to the font range: 1e6 stays. The bounds stand in for NaN and for values too large to
    // convert, where a plain cast would be undefined.
    const Case cases[] = {
        {17.9, 17},
        {18.0, 18},
        {-3.7, -3},
        {1e6, 1000000},
        {std::nan(""), FontSizeControl::lowerBound},
        {inf, FontSizeControl::upperBound},
        {-inf, FontSizeControl::lowerBound},
        {1e300, FontSizeControl::upperBound},
        {-1e300, FontSizeControl::lowerBound},
        {9223372036854775808.0, FontSizeControl::upperBound}, // 2^63, one past the largest integer
    };
    for (const Case& c : cases) EXPECT_EQ(FontSizeControl::integerValue(c.stored), c.shown) << c.stored;

    EXPECT_EQ(FontSizeControl::storedValue(18), 18.0);
    EXPECT_EQ(FontSizeControl::presets().size(), 11U);
    const NumericPresetControl control = FontSizeControl::control("t");
    // 17.9 becomes 17, which is listed after 12, 14 and 16, so at index 3.
    EXPECT_EQ(control.menuOptions(FontSizeControl::integerValue(17.9)).at(3), 17);
}

TEST(OpacityPercentTest, RoundsHalvesAwayFromZero) {
    struct Case {
        double opacity;
        std::int64_t percent;
    };
    // 0.125 is 12.5 percent and gives 13; 0.005 is half a percent and gives 1, while 0.004 gives
    // 0. NaN counts as 0.
    const Case cases[] = {{0.65, 65}, {0.125, 13}, {0.9, 90}, {0.0, 0}, {0.004, 0}, {0.005, 1}, {std::nan(""), 0}};
    for (const Case& c : cases) EXPECT_EQ(opacityPercent(c.opacity), c.percent) << c.opacity;
}

} // namespace
} // namespace TavikDesktop
