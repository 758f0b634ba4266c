/*
 * Pins the numbers RecognitionResourcePolicy hands out (timeouts, a memory cap for the worker,
 * pipe sizes) and the shape of PCM it lets through. The larger tests walk a table of inputs and
 * expected values with rows on both sides of each boundary, so a changed constant or comparison
 * fails on a row that identifies itself. The tests share no state and can run in any order; only
 * the one that reads physical memory depends on the machine.
 */
#include "Protocols/RecognitionResourcePolicy.hpp"
#include "Speech/SpeechEngineError.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

TEST(RecognitionResourcePolicy, FinalTimeoutGrowsHalfASecondPerSecondBetweenSixtyAndThreeHundred) {
    // At 32,000 bytes per second of audio, the expected value is 30 plus half the seconds, held
    // between 60 and 300. So 120 s gives 30 + 60 = 90, and 540 s is the first length to reach the
    // ceiling. The largest integer checks that the arithmetic does not wrap back to a small
    // timeout.
    const std::pair<std::uint64_t, double> cases[] = {
        {0, 60},
        {32'000 * 60, 60},   // 60 s of audio still gets the floor
        {32'000 * 61, 60.5}, // first step above the floor
        {32'000 * 120, 90},
        {32'000 * 539, 299.5},
        {32'000 * 540, 300},
        {32'000 * 600, 300},
        {57'600'000, 300},
        {std::numeric_limits<std::uint64_t>::max(), 300},
    };
    for (const auto& [bytes, seconds] : cases) {
        EXPECT_DOUBLE_EQ(RecognitionResourcePolicy::finalTimeout(bytes), seconds) << bytes;
    }
}

TEST(RecognitionResourcePolicy, WorkerFootprintLimitIsAQuarterOfMemoryAtMostThreeGiB) {
    // The quarter is an integer division that rounds down: 7 gives 1, and 12 GiB - 4 gives 3 GiB -
    // 1, the last value below the cap.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0},
        {7, 1},
        {8 * GiB, 2 * GiB},
        {12 * GiB - 4, 3 * GiB - 1},
        {12 * GiB, 3 * GiB},
        {16 * GiB, 3 * GiB},
        {64 * GiB, 3 * GiB},
        {std::numeric_limits<std::uint64_t>::max(), 3 * GiB},
    };
    for (const auto& [memory, limit] : cases) {
        EXPECT_EQ(RecognitionResourcePolicy::workerFootprintLimit(memory), limit) << memory;
    }
    EXPECT_EQ(RecognitionResourcePolicy::maximumWorkerFootprint, 3'221'225'472u);
}

TEST(RecognitionResourcePolicy, PhysicalMemoryIsReadFromTheSystem) {
    const auto memory = RecognitionResourcePolicy::physicalMemory();
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(*memory, 64ull * 1024 * 1024);
    EXPECT_LE(RecognitionResourcePolicy::workerFootprintLimit(*memory), 3 * GiB);
}

TEST(RecognitionResourcePolicy, PreparationTimeoutIsLongerForWhisper) {
    EXPECT_EQ(RecognitionResourcePolicy::preparationTimeout("whisper-small"), 300);
    EXPECT_EQ(RecognitionResourcePolicy::preparationTimeout("whisper-large-v3-turbo"), 300);
    EXPECT_EQ(RecognitionResourcePolicy::preparationTimeout("parakeet-tdt-0.6b-v2"), 90);
    // An unknown profile gets the shorter timeout instead of an error, and matching is
    // case-sensitive, so "Whisper-Small" counts as unknown too.
    EXPECT_EQ(RecognitionResourcePolicy::preparationTimeout("something-else"), 90);
    EXPECT_EQ(RecognitionResourcePolicy::preparationTimeout("Whisper-Small"), 90);
    EXPECT_EQ(RecognitionResourcePolicy::installationValidationTimeout, 300);
}

TEST(RecognitionResourcePolicy, LimitsOfThePipe) {
    EXPECT_EQ(RecognitionResourcePolicy::maximumPCMBytes, 57'600'000u);
    EXPECT_EQ(RecognitionResourcePolicy::maximumChunkBytes, 16'384u);
    EXPECT_EQ(RecognitionResourcePolicy::maximumMessageBytes, 262'144u);
}

TEST(RecognitionResourcePolicy, ValidatePCMAcceptsOnlyBoundedEvenSixteenKilohertzMono) {
    const std::string message =
        "The recording exceeds Quendle\xE2\x80\x99s supported audio limits. Try a shorter recording.";
    struct Case {
        const char* name;
        std::size_t bytes;
        double rate;
        int channels;
        bool accepted;
    };
    // 57,600,002 is even, so only the size rule can refuse it, just as 3 bytes can fail only for
    // being odd.
    const Case cases[] = {
        {"2 bytes", 2, 16'000, 1, true},       {"maximum", 57'600'000, 16'000, 1, true},
        {"stereo", 4, 16'000, 2, false},       {"48 kHz", 4, 48'000, 1, false},
        {"no channels", 4, 16'000, 0, false},  {"empty", 0, 16'000, 1, false},
        {"3 bytes", 3, 16'000, 1, false},      {"over maximum", 57'600'002, 16'000, 1, false},
        {"empty stereo", 0, 16'000, 2, false},
    };
    for (const auto& c : cases) {
        const PCM16Audio audio(std::vector<std::uint8_t>(c.bytes, 0), c.rate, c.channels);
        if (c.accepted) {
            EXPECT_NO_THROW(RecognitionResourcePolicy::validatePCM(audio)) << c.name;
            continue;
        }
        try {
            RecognitionResourcePolicy::validatePCM(audio);
            // A non-fatal failure lets the remaining rows still run.
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const SpeechEngineError& error) {
            EXPECT_EQ(error, SpeechEngineError::unavailable(message)) << c.name;
        }
    }
}

} // namespace
} // namespace vell
