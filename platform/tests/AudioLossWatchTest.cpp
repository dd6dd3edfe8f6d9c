#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/LossWatch.h"

namespace tavik::platform {
namespace {

// A reader at 1,000 frames a second, reading every 20 ms; each case bends what arrives.
TEST(AudioLossWatchTest, ReportsAudioThatNeverArrivesAndNothingElse) {
    struct Case {
        std::string name;
        double clockRate;        // frames the server makes per second of our time
        double stallAt;          // the reader stops reading at this second for `stall` seconds...
        double stall;
        double dropped;          // ...and the server drops this many seconds of what it made meanwhile
        std::int64_t expectLost; // in frames, summed over the run
    };
    const std::vector<Case> cases = {
        {"steady reader", 1000, 0, 0, 0, 0},
        {"late reader, backlog kept", 1000, 2, 4, 0, 0},
        {"late reader, audio dropped", 1000, 2, 4, 1.5, 1500},
        {"short drop within the slack", 1000, 2, 1, 0.3, 0},
        {"server clock 0.5% fast", 1005, 0, 0, 0, 0},
        {"server clock 0.5% slow", 995, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LossWatch watch;
        double made = 0;        // frames the server made up to now
        double lostByServer = 0; // frames it dropped
        std::int64_t position = 0;
        std::int64_t reported = 0;
        for (double now = 0; now < 60; now += 0.02) {
            if (c.stall > 0 && now >= c.stallAt && now < c.stallAt + c.stall) continue;
            made = now * c.clockRate;
            if (c.stall > 0 && now >= c.stallAt + c.stall) lostByServer = c.dropped * c.clockRate;
            const auto arrived = static_cast<std::int64_t>(made - lostByServer) + reported;
            position = std::max(position, arrived);
            const std::int64_t lost = watch.check(position, 1000, now);
            reported += lost;
            position += lost;
        }
        EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(c.expectLost), 30.0);
    }
}

} // namespace
} // namespace tavik::platform
