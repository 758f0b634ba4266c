#include "VellNativeAudioWorker/ConfirmedValidation.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

// Every way the server may have changed something since the confirmed answer sends the next
// validation back to the server; only silence over the same subscription, for less than the
// longest rest, lets it stand.
TEST(ConfirmedValidationTest, AnswerStandsOnlyThroughSilenceOnTheSameSubscription) {
    using Moment = ConfirmedValidation::Moment;
    constexpr double rest = ConfirmedValidation::longestRestSeconds;
    const Moment confirmed{4, 7, 100.0};
    struct Case {
        const char* what;
        Moment now;
        bool holds;
    };
    for (const Case& c : {
             Case{"nothing happened", {4, 7, 100.5}, true},
             Case{"same moment", {4, 7, 100.0}, true},
             Case{"an event about the source", {5, 7, 100.1}, false},
             Case{"reconnected meanwhile", {4, 8, 100.1}, false},
             Case{"no subscription in force", {4, 0, 100.1}, false},
             Case{"rested long enough", {4, 7, 100.0 + rest}, false},
             Case{"clock went back", {4, 7, 99.0}, false},
         }) {
        ConfirmedValidation validation;
        EXPECT_FALSE(validation.holds(c.now)) << c.what << ": nothing confirmed yet";
        validation.confirm(confirmed);
        EXPECT_EQ(validation.holds(c.now), c.holds) << c.what;
        validation.forget();
        EXPECT_FALSE(validation.holds(c.now)) << c.what << ": forgotten";
    }
    // Confirmed without a subscription: nothing announces changes, so it never stands.
    ConfirmedValidation unsubscribed;
    unsubscribed.confirm({4, 0, 100.0});
    EXPECT_FALSE(unsubscribed.holds({4, 0, 100.1}));
}

} // namespace
} // namespace vell
