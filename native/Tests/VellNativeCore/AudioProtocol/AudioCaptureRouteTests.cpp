/*
 * Pins when an AudioCaptureRoute counts as a match for a requested device identifier and UID. One
 * table runs through both matches and matchesSelection with nothing requested, so only the
 * plausibility of the route decides. The other tests then give values and show where the two
 * methods part: matches needs agreement on both, while matchesSelection lets the UID decide.
 */
#include "Protocols/AudioCaptureRoute.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vell {
namespace {

TEST(AudioCaptureRoute, OnlyPlausibleRoutesMatch) {
    struct Case {
        AudioCaptureRoute route;
        bool matches;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Rows change one value of a good route: identifier 0, an empty UID, a rate that is not finite
    // or lies outside 0 < rate <= 192000, and channels outside 1 to 32 fail.
    const std::vector<Case> cases = {
        {AudioCaptureRoute(7, "A", 48'000, 1), true},     {AudioCaptureRoute(7, "A", 192'000, 32), true},
        {AudioCaptureRoute(7, "A", 0.5, 2), true},        {AudioCaptureRoute(0, "A", 48'000, 1), false},
        {AudioCaptureRoute(7, "", 48'000, 1), false},     {AudioCaptureRoute(7, "A", 0, 1), false},
        {AudioCaptureRoute(7, "A", -48'000, 1), false},   {AudioCaptureRoute(7, "A", inf, 1), false},
        {AudioCaptureRoute(7, "A", -inf, 1), false},      {AudioCaptureRoute(7, "A", nan, 1), false},
        {AudioCaptureRoute(7, "A", 192'000.5, 1), false}, {AudioCaptureRoute(7, "A", 48'000, 0), false},
        {AudioCaptureRoute(7, "A", 48'000, 33), false},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(cases[index].route.matches(std::nullopt, std::nullopt), cases[index].matches)
            << "case " << index;
        EXPECT_EQ(cases[index].route.matchesSelection(std::nullopt, std::nullopt), cases[index].matches)
            << "case " << index;
    }
}

TEST(AudioCaptureRoute, MatchesComparesEveryGivenValue) {
    const AudioCaptureRoute route(9, "A", 48'000, 2);
    EXPECT_TRUE(route.matches(9, "A"));
    EXPECT_TRUE(route.matches(9, std::nullopt));
    EXPECT_TRUE(route.matches(std::nullopt, "A"));
    EXPECT_FALSE(route.matches(7, "A"));
    // UIDs compare case-sensitively, and an empty string is a given value that must match, unlike
    // nullopt.
    EXPECT_FALSE(route.matches(9, "a"));
    EXPECT_FALSE(route.matches(9, ""));
}

TEST(AudioCaptureRoute, SelectionByUIDIgnoresTheIdentifier) {
    const AudioCaptureRoute route(9, "A", 48'000, 2);
    // The UID agrees, so 7 against 9 does no harm; without a UID, as below, the identifier
    // decides.
    EXPECT_TRUE(route.matchesSelection(7, "A"));
    EXPECT_FALSE(route.matchesSelection(9, "B"));
    EXPECT_TRUE(route.matchesSelection(9, std::nullopt));
    EXPECT_FALSE(route.matchesSelection(7, std::nullopt));
    EXPECT_TRUE(route.matchesSelection(std::nullopt, std::nullopt));
    // An implausible route never matches, whatever was selected.
    EXPECT_FALSE(AudioCaptureRoute(7, "A", 48'000, 0).matchesSelection(7, "A"));
}

} // namespace
} // namespace vell
