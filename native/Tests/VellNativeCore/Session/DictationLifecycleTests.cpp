/*
 * Drives the three-phase dictation state machine through its operations and checks the texts shown
 * for each phase. The normal cycle is idle, listening, transcribing and back to idle, moved on by
 * start, stop and finish, while reset leads to idle from any phase. An operation called in the
 * wrong phase throws an error naming the broken precondition and leaves the phase alone.
 */
#include "Session/DictationLifecycle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vell {
namespace {

TEST(DictationLifecycleTests, PhasesCarryTheirTexts) {
    EXPECT_EQ(DictationPhase(DictationPhase::idle).title(), "Ready to listen");
    EXPECT_EQ(DictationPhase(DictationPhase::idle).tooltip(), "Quendle is ready");
    EXPECT_EQ(DictationPhase(DictationPhase::listening).title(), "Listening");
    // The escapes are the three UTF-8 bytes of the ellipsis character, so the comparison is byte
    // for byte and three full stops would not match.
    EXPECT_EQ(DictationPhase(DictationPhase::listening).tooltip(), "Quendle is listening\xE2\x80\xA6");
    EXPECT_EQ(DictationPhase(DictationPhase::transcribing).title(), "Turning your voice into words");
    EXPECT_EQ(DictationPhase(DictationPhase::transcribing).tooltip(),
              "Quendle is turning your voice into words\xE2\x80\xA6");

    ASSERT_EQ(DictationPhase::allCases().size(), 3u);
    for (const DictationPhase phase : DictationPhase::allCases()) {
        EXPECT_EQ(DictationPhase::fromRawValue(phase.rawValue()), phase);
    }
    EXPECT_EQ(DictationPhase(DictationPhase::transcribing).rawValue(), "transcribing");
    EXPECT_FALSE(DictationPhase::fromRawValue("Idle"));
    EXPECT_FALSE(DictationPhase::fromRawValue(""));
}

// Three phases times four operations give twelve rows. A new phase or operation needs its own
// rows, because nothing here checks that the table is complete.
TEST(DictationLifecycleTests, EveryOperationFromEveryPhase) {
    using Op = std::function<void(DictationLifecycle&)>;
    using Case = DictationLifecycleErrorCase;
    struct Row {
        const char* name;
        Op op;
        DictationPhase from;
        std::optional<DictationPhase> to; // none: throws `error` and keeps the phase
        // Read only when `to` is empty. Rows that succeed fill it with {}, which is a placeholder
        // and not an expected error.
        Case error;
    };
    const Op start = [](DictationLifecycle& l) { l.captureDidStart(); };
    const Op stop = [](DictationLifecycle& l) { l.captureDidStop(); };
    const Op finish = [](DictationLifecycle& l) { l.transcriptionDidFinish(); };
    const Op reset = [](DictationLifecycle& l) { l.reset(); };
    const Row rows[] = {
        {"start", start, DictationPhase::idle, DictationPhase::listening, {}},
        {"start", start, DictationPhase::listening, std::nullopt, Case::alreadyListening},
        {"start", start, DictationPhase::transcribing, std::nullopt, Case::alreadyListening},
        {"stop", stop, DictationPhase::idle, std::nullopt, Case::notListening},
        {"stop", stop, DictationPhase::listening, DictationPhase::transcribing, {}},
        {"stop", stop, DictationPhase::transcribing, std::nullopt, Case::notListening},
        {"finish", finish, DictationPhase::idle, std::nullopt, Case::notTranscribing},
        {"finish", finish, DictationPhase::listening, std::nullopt, Case::notTranscribing},
        {"finish", finish, DictationPhase::transcribing, DictationPhase::idle, {}},
        {"reset", reset, DictationPhase::idle, DictationPhase::idle, {}},
        {"reset", reset, DictationPhase::listening, DictationPhase::idle, {}},
        {"reset", reset, DictationPhase::transcribing, DictationPhase::idle, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " from " + std::string(row.from.rawValue()));
        // Starting directly in the row's phase keeps the rows independent, so a broken transition
        // fails its own row and not the ones after it.
        DictationLifecycle lifecycle(row.from);
        if (row.to) {
            row.op(lifecycle);
            EXPECT_EQ(lifecycle.phase(), *row.to);
        } else {
            try {
                row.op(lifecycle);
                // Reached only if the operation did not throw. ADD_FAILURE records the problem
                // without leaving the test, so the phase check below still runs.
                ADD_FAILURE() << "no error";
            } catch (const DictationLifecycleError& error) {
                EXPECT_EQ(error.errorCase(), row.error);
            }
            EXPECT_EQ(lifecycle.phase(), row.from);
        }
    }
}

TEST(DictationLifecycleTests, CycleAndResetStartAgain) {
    DictationLifecycle lifecycle;
    EXPECT_EQ(lifecycle, DictationLifecycle(DictationPhase::idle));
    lifecycle.captureDidStart();
    lifecycle.captureDidStop();
    // Resets from transcribing, with the transcription never finished, and the next start must
    // still be accepted.
    lifecycle.reset();
    EXPECT_EQ(lifecycle.phase(), DictationPhase::idle);
    lifecycle.captureDidStart();
    EXPECT_EQ(lifecycle.phase(), DictationPhase::listening);
}

} // namespace
} // namespace vell
