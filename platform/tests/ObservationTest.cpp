#include "observation/Observation.h"

#include <gtest/gtest.h>

namespace tavik::platform {
namespace {

// An observation ends once, whoever ends it: its release, its end of life, or the holder it was
// moved into.
TEST(ObservationTest, EndsOnceWhicheverWayItGoes) {
    int ended = 0;
    {
        Observation watch([&] { ++ended; });
        EXPECT_TRUE(watch);
        watch.release();
        watch.release();
    }
    EXPECT_EQ(ended, 1);
    {
        Observation first([&] { ++ended; });
        Observation moved = std::move(first);
        EXPECT_FALSE(first);
        Observation replaced([&] { ended += 10; });
        replaced = std::move(moved); // the one it held ends now
        EXPECT_EQ(ended, 11);
    }
    EXPECT_EQ(ended, 12);
}

} // namespace
} // namespace tavik::platform
