/*
 * Checks the order of the real clocks' readings and how ManualClock keeps its own.
 */
#include "Base/Clock.hpp"

#include <gtest/gtest.h>

namespace vell {

TEST(Clock, UptimeAndContinuousAreMonotonicAndContinuousNeverBehindUptimeSinceBoot) {
    const double u1 = uptimeNow();
    const double c1 = continuousNow();
    const double u2 = uptimeNow();
    EXPECT_LE(u1, u2);
    EXPECT_GE(c1, u1 - 1e-3); // boot time includes suspended time, so it is never less
    EXPECT_GT(wallNow(), kReferenceDateUnixSeconds);
}

TEST(Clock, ManualSleepAdvancesContinuousButNotUptime) {
    ManualClock clock(10.0, 100.0);
    clock.advance(2.0);
    clock.sleepFor(5.0);
    // The advance of 2 moves all three readings, the sleep of 5 only the last two: 10+2, 10+2+5
    // and 100+2+5.
    EXPECT_DOUBLE_EQ(clock.uptime(), 12.0);
    EXPECT_DOUBLE_EQ(clock.continuous(), 17.0);
    EXPECT_DOUBLE_EQ(clock.wall(), 107.0);
}

} // namespace vell
