#include "settings/UnconstrainedFrame.hpp"

#include <gtest/gtest.h>

namespace TavikDesktop {
namespace {

TEST(UnconstrainedFrameTest, TheLatestWindowIsRecordedUntilItGoesAway) {
    installUnconstrainedFrame(7);
    installUnconstrainedFrame(9);
    EXPECT_EQ(unconstrainedWindow(), 9U);
    forgetUnconstrainedFrame(7); // no longer the recorded one
    EXPECT_EQ(unconstrainedWindow(), 9U);
    forgetUnconstrainedFrame(9);
    EXPECT_EQ(unconstrainedWindow(), std::nullopt);
}

} // namespace
} // namespace TavikDesktop
