/*
 * Computes the menu entries, stepper moves and displayed numbers of the whole-number controls,
 * keeping values that are out of range or not finite from breaking them.
 */
#include "settings/NumericPresetControl.hpp"

#include <algorithm>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

namespace TavikDesktop {

// Sorting comes first because std::unique drops only adjacent duplicates. Presets 25, 50, 100 with
// value 60 give 25, 50, 60, 100.
std::vector<std::int64_t> NumericPresetControl::menuOptions(std::int64_t value) const {
    std::vector<std::int64_t> options = presets;
    options.push_back(value);
    std::sort(options.begin(), options.end());
    options.erase(std::unique(options.begin(), options.end()), options.end());
    return options;
}

// With bounds 1 and 200, 0 steps to 1, 199 to 200, and 250 stays. Testing the bound first also
// means the addition cannot overflow.
std::int64_t NumericPresetControl::stepUp(std::int64_t value) const {
    if (value >= upper) return value;
    return value < lower ? lower : value + 1;
}

std::int64_t NumericPresetControl::stepDown(std::int64_t value) const {
    if (value <= lower) return value;
    return value > upper ? upper : value - 1;
}

std::string presetNumberText(std::int64_t value, const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    const icu::UnicodeString text = icu::number::NumberFormatter::withLocale(where)
                                        .grouping(UNUM_GROUPING_OFF)
                                        .formatInt(value, status)
                                        .toString(status);
    // If ICU fails, the menu entry still gets plain digits.
    if (U_FAILURE(status)) return std::to_string(value);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

const std::vector<std::int64_t>& FontSizeControl::presets() {
    static const std::vector<std::int64_t> sizes{12, 14, 16, 18, 20, 24, 28, 32, 36, 40, 48};
    return sizes;
}

NumericPresetControl FontSizeControl::control(std::string title) {
    return {std::move(title), presets(), lowerBound, upperBound};
}

// Only sizes that cannot be converted fall back to a bound: 17.9 gives 17, and 100 stays 100
// although it is above the upper bound.
std::int64_t FontSizeControl::integerValue(double points) {
    // 2^63 is the first double past the signed 64-bit range; -2^63 itself still fits.
    constexpr double limit = 9223372036854775808.0;
    if (std::isnan(points) || points < -limit) return lowerBound;
    if (points >= limit) return upperBound;
    return static_cast<std::int64_t>(points);
}

std::int64_t opacityPercent(double opacity) {
    // Tested before the clamp, which would let NaN through and turn infinity into 100.
    if (!std::isfinite(opacity)) return 0;
    return static_cast<std::int64_t>(std::round(std::clamp(opacity, 0.0, 1.0) * 100.0));
}

} // namespace TavikDesktop
