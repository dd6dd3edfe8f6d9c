/*
 * Computes from plain numbers which screen gets the feedback panel, where it sits, how wide its
 * capsule is and what is announced, without keeping state.
 */
#include "shortcuts/ShortcutFeedbackPlacement.hpp"

#include <algorithm>
#include <cmath>

namespace TavikDesktop {

std::optional<FeedbackScreen> pointerScreen(const std::vector<FeedbackScreen>& screens, double pointerX, double pointerY,
                                            std::optional<FeedbackScreen> mainScreen) {
    // The far edges are exclusive: with screens side by side, x = 1920 belongs to the one starting
    // there.
    for (const auto& screen : screens)
        if (pointerX >= screen.x && pointerX < screen.x + screen.width && pointerY >= screen.y &&
            pointerY < screen.y + screen.height)
            return screen;
    return mainScreen;
}

// For a 1920 × 1080 screen at the origin with visibleTop 1050 and no inset, x is 960 - 172 = 788
// and y is 1050 - 16 - 72 = 962.
FeedbackFrame feedbackFrame(const FeedbackScreen& screen) {
    const double top = std::min(screen.y + screen.height - screen.topInset, screen.visibleTop);
    return {screen.x + screen.width / 2 - FeedbackFrame::width / 2, top - 16 - FeedbackFrame::height};
}

double feedbackTrailing(ShortcutFeedback::Message::Style style) noexcept {
    using Style = ShortcutFeedback::Message::Style;
    return style == Style::progress || style == Style::failure ? 16 : 19;
}

// A 200-point progress text gives 256 points; 300 would give 356 and is capped at 320.
double feedbackCapsuleWidth(double titleWidth, double detailWidth, ShortcutFeedback::Message::Style style) noexcept {
    constexpr double leading = 16, icon = 14, spacing = 10;
    const double text = std::max(titleWidth, detailWidth);
    return std::min(std::ceil(text + leading + feedbackTrailing(style) + icon + spacing), feedbackCapsuleMaxWidth);
}

std::string feedbackAnnouncement(const ShortcutFeedback::Message& message) {
    if (message.title.empty()) return message.detail;
    if (message.detail.empty()) return message.title;
    return message.title + ". " + message.detail;
}

} // namespace TavikDesktop
