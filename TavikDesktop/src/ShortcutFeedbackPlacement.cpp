/*
 * Picks the screen under the pointer, centres the feedback frame below that screen's top edge, in
 * coordinates whose y grows upwards, and joins a message's title and detail into one announcement.
 */
#include "ShortcutFeedbackPlacement.hpp"

#include <algorithm>

namespace TavikDesktop {

std::optional<FeedbackScreen> pointerScreen(const std::vector<FeedbackScreen>& screens, double pointerX, double pointerY,
                                            std::optional<FeedbackScreen> mainScreen) {
    // Right and top edges are exclusive, so a pointer on the border between adjoining screens
    // matches just one.
    for (const auto& screen : screens)
        if (pointerX >= screen.x && pointerX < screen.x + screen.width && pointerY >= screen.y &&
            pointerY < screen.y + screen.height)
            return screen;
    return mainScreen;
}

FeedbackFrame feedbackFrame(const FeedbackScreen& screen) {
    // The lower limit wins: with 1080 - 30 = 1050 and a visibleTop of 1040, top is 1040.
    const double top = std::min(screen.y + screen.height - screen.topInset, screen.visibleTop);
    return {screen.x + screen.width / 2 - FeedbackFrame::width / 2, top - 16 - FeedbackFrame::height};
}

std::string feedbackAnnouncement(const ShortcutFeedback::Message& message) {
    if (message.title.empty()) return message.detail;
    if (message.detail.empty()) return message.title;
    return message.title + ". " + message.detail;
}

} // namespace TavikDesktop
