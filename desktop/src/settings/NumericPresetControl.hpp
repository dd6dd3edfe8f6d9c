#pragma once

// Whole-number controls of the settings window: a preset menu beside a stepper, the font-size row
// around it, and the opacity percentage. Plain values; the widgets render them.

#include <cstdint>
#include <string>
#include <vector>

namespace TavikDesktop {

// A number edited through a menu of presets and a stepper bounded by [lower, upper].
struct NumericPresetControl {
    std::string title; // accessibility label of both the menu and the stepper
    std::vector<std::int64_t> presets;
    std::int64_t lower = 0;
    std::int64_t upper = 0;

    // The presets plus the current value, once each, ascending: the current value always has its
    // entry, also when it is no preset or lies outside the stepper's bounds.
    std::vector<std::int64_t> menuOptions(std::int64_t value) const;
    // One step of the stepper; it never leaves [lower, upper] and does not move a value already
    // beyond the bound it steps towards.
    std::int64_t stepUp(std::int64_t value) const;
    std::int64_t stepDown(std::int64_t value) const;
};

// A menu entry's number in the given ICU locale ("" = the process's default), without grouping.
std::string presetNumberText(std::int64_t value, const std::string& locale = {});

// A font size in points edited as a whole number.
struct FontSizeControl {
    static constexpr std::int64_t lowerBound = 12;
    static constexpr std::int64_t upperBound = 48;
    static const std::vector<std::int64_t>& presets();
    static NumericPresetControl control(std::string title);

    // The shown number: the size truncated toward zero. A size that is not finite or does not fit a
    // signed 64-bit integer is clamped to the bounds first (NaN to the lower one), so a corrupt
    // stored value never reaches the conversion.
    static std::int64_t integerValue(double points);
    static double storedValue(std::int64_t shown) { return static_cast<double>(shown); }
};

// The opacity label's number: opacity × 100 rounded half away from zero (0.125 gives 13); a value
// that is not finite gives 0.
std::int64_t opacityPercent(double opacity);

} // namespace TavikDesktop
