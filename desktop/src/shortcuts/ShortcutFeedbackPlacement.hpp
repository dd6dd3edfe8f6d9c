#pragma once

// Where the shortcut feedback panel appears and what it announces: a 344 × 72 capsule centred at the
// top of the screen the pointer was on when the shortcut fired (y grows upwards, as in screen frames).

#include <optional>
#include <string>
#include <vector>

#include "shortcuts/ShortcutFeedback.hpp"

namespace TavikDesktop {

struct FeedbackScreen {
    double x = 0, y = 0, width = 0, height = 0; // the whole screen
    double visibleTop = 0;                      // top of the area not covered by panels and docks
    double topInset = 0;                        // the screen's unsafe band at its top
    friend bool operator==(const FeedbackScreen&, const FeedbackScreen&) = default;
};

struct FeedbackFrame {
    double x = 0, y = 0;
    static constexpr double width = 344;
    static constexpr double height = 72;
    friend bool operator==(const FeedbackFrame&, const FeedbackFrame&) = default;
};

// The first screen that holds the pointer, else the main one (which may be none).
std::optional<FeedbackScreen> pointerScreen(const std::vector<FeedbackScreen>& screens, double pointerX, double pointerY,
                                            std::optional<FeedbackScreen> mainScreen);

// 16 points under the lower of the screen's safe top and its visible top, centred horizontally.
FeedbackFrame feedbackFrame(const FeedbackScreen& screen);

// The capsule inside the panel: 48 points high, as wide as its longer line needs (title and detail
// measured in their own fonts) with the icon and margins, never wider than 320 points.
inline constexpr double feedbackCapsuleHeight = 48;
inline constexpr double feedbackCapsuleMaxWidth = 320;
// The room after the text: the small dots and squares take a little more than the larger icons.
double feedbackTrailing(ShortcutFeedback::Message::Style style) noexcept;
double feedbackCapsuleWidth(double titleWidth, double detailWidth, ShortcutFeedback::Message::Style style) noexcept;

// What assistive technology reads when a new message shows: title and detail joined by ". ".
std::string feedbackAnnouncement(const ShortcutFeedback::Message& message);

} // namespace TavikDesktop
