/*
 * Pins down the states of the dictation signal and the timing between them. The first table fixes
 * each state's raw name, colour token, animation, label and timing values, in the order the states
 * are listed. The second checks changeDelay, which combines the dwell of the state on show with
 * the interrupt flag of the incoming one to say how long the change must wait.
 */
#include "Session/VellSignalState.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vell {
namespace {

TEST(VellSignalStateTests, PropertiesOfEveryState) {
    struct Row {
        VellSignalState state;
        const char* raw;
        VellToken token;
        bool animated;
        const char* label;
        double dwell;
        // Empty means the state does not dismiss itself. The two states that do, done and error,
        // use the same time as their minimum dwell.
        std::optional<double> dismiss;
        bool interrupts;
    };
    const Row rows[] = {
        {VellSignalState::ready, "ready", VellToken::signalReady, false, "Quendle is ready", 0, std::nullopt,
         false},
        {VellSignalState::starting, "starting", VellToken::processing, true,
         "Quendle is starting the microphone", 0, std::nullopt, true},
        {VellSignalState::recovering, "recovering", VellToken::processing, true,
         "Quendle is reconnecting the microphone", 0, std::nullopt, true},
        {VellSignalState::listening, "listening", VellToken::accent, true, "Quendle is listening", 0,
         std::nullopt, true},
        {VellSignalState::processing, "processing", VellToken::processing, true,
         "Quendle is turning your speech into text", 0, std::nullopt, false},
        {VellSignalState::done, "done", VellToken::ok, true, "Your transcript is ready", 1.6, 1.6, false},
        {VellSignalState::error, "error", VellToken::danger, true, "That dictation could not be completed",
         2.4, 2.4, true},
    };
    // Fatal on a mismatch, because the loop indexes both lists with the same counter. It also
    // makes a newly added state fail here until it gets a row, which must stand at the same
    // position as in allCases().
    ASSERT_EQ(VellSignalState::allCases().size(), std::size(rows));
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const Row& row = rows[index];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(VellSignalState::allCases()[index], row.state);
        EXPECT_EQ(row.state.rawValue(), row.raw);
        EXPECT_EQ(VellSignalState::fromRawValue(row.raw), row.state);
        EXPECT_EQ(row.state.colorToken(), row.token);
        EXPECT_EQ(row.state.isAnimated(), row.animated);
        EXPECT_EQ(row.state.accessibilityLabel(), row.label);
        EXPECT_EQ(row.state.minimumDwell(), row.dwell);
        EXPECT_EQ(row.state.autoDismissAfter(), row.dismiss);
        EXPECT_EQ(row.state.interruptsDwell(), row.interrupts);
    }
    // Raw names match exactly: other letter case, surrounding space or an empty string gives no
    // state.
    EXPECT_FALSE(VellSignalState::fromRawValue("Ready"));
    EXPECT_FALSE(VellSignalState::fromRawValue(" ready"));
    EXPECT_FALSE(VellSignalState::fromRawValue(""));
}

// How long the widget holds `shown` (visible for `shownFor` seconds) before `incoming` replaces it.
TEST(VellSignalStateTests, DwellAndInterruptRules) {
    using S = VellSignalState;
    // Left empty on purpose: no incoming state means the widget is to be hidden.
    const std::optional<S> hide;
    struct Row {
        S shown;
        double shownFor;
        std::optional<S> incoming;
        double delay;
    };
    // The delay is the rest of the shown state's dwell, and not below zero: done shown for 1.0 s
    // leaves 1.6 - 1.0 = 0.6, and after 5.0 s nothing is left. An incoming state that interrupts
    // makes it 0 at once. That is why error replaces error immediately, while a second done waits
    // the full 1.6 s.
    const Row rows[] = {
        // A finished result stays 1.6 s against anything but a new recording or an error.
        {S::done, 0, S::processing, 1.6},
        {S::done, 0, S::ready, 1.6},
        {S::done, 0, hide, 1.6},
        {S::done, 0, S::done, 1.6},
        {S::done, 1.0, S::ready, 0.6},
        {S::done, 1.6, S::ready, 0},
        {S::done, 5.0, hide, 0},
        {S::done, 0, S::starting, 0},
        {S::done, 0, S::listening, 0},
        {S::done, 0, S::recovering, 0},
        {S::done, 0, S::error, 0},
        // An error stays 2.4 s unless a new recording starts (or another error arrives).
        {S::error, 0, S::ready, 2.4},
        {S::error, 0, hide, 2.4},
        {S::error, 0, S::processing, 2.4},
        {S::error, 0, S::done, 2.4},
        {S::error, 2.0, S::ready, 0.4},
        {S::error, 0, S::listening, 0},
        {S::error, 0, S::starting, 0},
        {S::error, 0, S::error, 0},
        // No other state has a dwell.
        {S::ready, 0, hide, 0},
        {S::starting, 0, S::ready, 0},
        {S::recovering, 0, hide, 0},
        {S::listening, 0, S::processing, 0},
        {S::processing, 0, S::done, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.shown.rawValue()) + " after " + std::to_string(row.shownFor) + " -> " +
                     (row.incoming ? std::string(row.incoming->rawValue()) : std::string("hide")));
        // Compared with a tolerance because differences such as 2.4 - 2.0 are not exact in binary
        // floating point.
        EXPECT_NEAR(S::changeDelay(row.shown, row.shownFor, row.incoming), row.delay, 1e-9);
    }
}

} // namespace
} // namespace vell
