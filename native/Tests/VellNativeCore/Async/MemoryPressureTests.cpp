#include "Base/SystemMemoryPressure.hpp"
#include "Speech/RuntimeMemoryPressure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

std::string fixture(const std::string& name) {
    return name.empty() ? std::string(VELL_TEST_SOURCE_DIR "/Fixtures/missing")
                        : VELL_TEST_SOURCE_DIR "/Fixtures/" + name;
}

struct PressureCase {
    const char* pressure; // "" for a missing file
    const char* meminfo;
    RuntimeMemoryPressure::Value fallback;
    RuntimeMemoryPressure::Value expected;
};

TEST(RuntimeMemoryPressure, MapsPressureStallAndMeminfoReadings) {
    using P = RuntimeMemoryPressure;
    const PressureCase cases[] = {
        {"psi-idle.txt", "meminfo-exhausted.txt", P::warning, P::normal}, // PSI wins when present
        {"psi-some-reclaim.txt", "meminfo-plenty.txt", P::normal, P::warning},
        {"psi-full-stalls.txt", "meminfo-plenty.txt", P::normal, P::warning},
        {"psi-thrashing.txt", "meminfo-plenty.txt", P::normal, P::critical},
        {"psi-mostly-stalled.txt", "meminfo-plenty.txt", P::normal, P::critical},
        // No usable PSI: MemAvailable / MemTotal.
        {"", "meminfo-plenty.txt", P::critical, P::normal},
        {"", "meminfo-low.txt", P::normal, P::warning},
        {"", "meminfo-exhausted.txt", P::normal, P::critical},
        {"psi-malformed.txt", "meminfo-low.txt", P::normal, P::warning},
        // Nothing readable: the caller's fallback.
        {"", "", P::warning, P::warning},
        {"psi-malformed.txt", "", P::critical, P::critical},
        {"", "psi-idle.txt", P::normal, P::normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pressure) + " / " + c.meminfo);
        EXPECT_EQ(P::read(c.fallback, fixture(c.pressure), fixture(c.meminfo)), c.expected);
    }
}

TEST(RuntimeMemoryPressure, LevelsSayWhatTheyPermit) {
    using P = RuntimeMemoryPressure;
    EXPECT_EQ(P(P::critical).speechStartBlockReason(), "critical_memory");
    EXPECT_EQ(P(P::warning).speechStartBlockReason(), std::nullopt);
    EXPECT_EQ(P(P::normal).speechStartBlockReason(), std::nullopt);
    EXPECT_TRUE(P(P::normal).allowsOptionalCleanup());
    EXPECT_FALSE(P(P::warning).allowsOptionalCleanup());
    EXPECT_FALSE(P(P::critical).allowsOptionalCleanup());
    EXPECT_FALSE(P(P::normal).shouldReleaseIdleModels());
    EXPECT_TRUE(P(P::warning).shouldReleaseIdleModels());
    EXPECT_TRUE(P(P::critical).shouldReleaseIdleModels());
    EXPECT_LT(P(P::normal), P(P::warning));
    EXPECT_LT(P(P::warning), P(P::critical));
    for (auto level : {P::normal, P::warning, P::critical}) {
        EXPECT_EQ(P::fromRawValue(P(level).rawValue()), P(level));
    }
    EXPECT_EQ(P(P::warning).rawValue(), "warning");
    EXPECT_EQ(P::fromRawValue("Critical"), std::nullopt);
}

TEST(RuntimeMemoryPressure, ReadsThisMachine) {
    // /proc/meminfo exists on every Linux system, so the system always reports some level.
    EXPECT_TRUE(SystemMemoryPressure::read().has_value());
    const auto level = RuntimeMemoryPressure::current(RuntimeMemoryPressure::normal);
    EXPECT_TRUE(RuntimeMemoryPressure::fromRawValue(level.rawValue()).has_value());
}

} // namespace
} // namespace vell
