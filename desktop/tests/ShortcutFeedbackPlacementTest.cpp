#include <gtest/gtest.h>

#include "shortcuts/ShortcutFeedbackPlacement.hpp"

using namespace TavikDesktop;

TEST(ShortcutFeedbackPlacement, PointerScreenAndFrame) {
    const FeedbackScreen left{0, 0, 1920, 1080, 1052, 0};  // a 28-point top bar
    const FeedbackScreen right{1920, 0, 1280, 1024, 1024, 0};
    EXPECT_EQ(pointerScreen({left, right}, 2000, 500, left), right);
    EXPECT_EQ(pointerScreen({left, right}, 1919, 0, right), left);
    EXPECT_EQ(pointerScreen({left, right}, 5000, 500, left), left); // off every screen: the main one
    EXPECT_EQ(pointerScreen({}, 0, 0, std::nullopt), std::nullopt);

    EXPECT_EQ(feedbackFrame(left), (FeedbackFrame{960 - 172, 1052 - 16 - 72}));
    EXPECT_EQ(feedbackFrame(right), (FeedbackFrame{1920 + 640 - 172, 1024 - 16 - 72}));
    const FeedbackScreen notched{0, 0, 1512, 982, 982, 32}; // the unsafe band is lower than the visible top
    EXPECT_EQ(feedbackFrame(notched).y, 982 - 32 - 16 - 72);
}

TEST(ShortcutFeedbackPlacement, Announcement) {
    using Message = ShortcutFeedback::Message;
    EXPECT_EQ(feedbackAnnouncement(Message{"Captions on", ""}), "Captions on");
    EXPECT_EQ(feedbackAnnouncement(Message{"Could not start", "No microphone"}), "Could not start. No microphone");
}

TEST(ShortcutFeedbackPlacement, CapsuleWidth) {
    using Style = ShortcutFeedback::Message::Style;
    struct Case {
        double title, detail;
        Style style;
        double width;
    };
    const Case cases[] = {
        {100, 0, Style::enabled, 159},      // 100 + 16 + 19 + 14 + 10
        {100, 0, Style::failure, 156},      // the larger icon keeps less room after the text
        {80, 120.2, Style::progress, 177},  // the longer line counts, rounded up
        {600, 0, Style::information, 320},  // never wider than 320
    };
    for (const auto& c : cases) EXPECT_EQ(feedbackCapsuleWidth(c.title, c.detail, c.style), c.width) << c.title;
}
