#include "Base/MemoryPressureSource.hpp"
#include "Base/SystemMemoryPressure.hpp"
#include "Speech/RuntimeMemoryPressure.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Copies fixture `name` over `path` in one rename, as the kernel's file changes at once.
void install(const std::string& name, const std::string& path) {
    std::ifstream in(fixture(name));
    const std::string temporary = path + ".new";
    std::ofstream(temporary) << in.rdbuf();
    std::rename(temporary.c_str(), path.c_str());
}

TEST(MemoryPressureSource, LevelHandlersHearTheFirstLevelAndThenOnlyChanges) {
    using Level = MemoryPressureLevel;
    std::string pattern = (std::filesystem::temp_directory_path() / "vell-levels-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string pressure = pattern + "/memory";
    const std::string meminfo = pattern + "/meminfo";
    install("psi-idle.txt", pressure);
    install("meminfo-plenty.txt", meminfo);

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Level> heard;
    int criticalCalls = 0;
    auto waitFor = [&](std::size_t count) {
        std::unique_lock held(lock);
        return changed.wait_for(held, std::chrono::seconds(10), [&] { return heard.size() >= count; });
    };
    {
        MemoryPressureSource source(pressure, meminfo, std::chrono::milliseconds(20));
        auto levels = source.onLevelChange([&](Level level) {
            std::lock_guard held(lock);
            heard.push_back(level);
            changed.notify_all();
        });
        auto critical = source.onCritical([&] {
            std::lock_guard held(lock);
            ++criticalCalls;
        });
        ASSERT_TRUE(waitFor(1));
        // Each step is held for many readings: a repeat must not be reported again.
        const std::vector<std::pair<const char*, const char*>> steps = {
            {"psi-thrashing.txt", "meminfo-plenty.txt"},    // critical
            {"psi-some-reclaim.txt", "meminfo-plenty.txt"}, // warning
            {"psi-full-stalls.txt", "meminfo-plenty.txt"},  // warning again: nothing
            {"psi-malformed.txt", "meminfo-low.txt"},       // meminfo fallback: warning, nothing
            {"missing", "missing"},                         // no level: skipped
            {"psi-idle.txt", "meminfo-plenty.txt"},         // normal
        };
        for (const auto& [psi, mem] : steps) {
            // meminfo first: every reading between the two replacements is also one of the
            // levels listed.
            if (std::string(psi) == "missing") {
                std::remove(meminfo.c_str());
                std::remove(pressure.c_str());
            } else {
                install(mem, meminfo);
                install(psi, pressure);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ASSERT_TRUE(waitFor(4));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::lock_guard held(lock);
    EXPECT_EQ(heard, (std::vector<Level>{Level::normal, Level::critical, Level::warning, Level::normal}));
    EXPECT_GT(criticalCalls, 1) << "the critical handlers still repeat every reading";
    std::filesystem::remove_all(pattern);
}

// A subscription ends while its handler runs on the source's thread (the application quitting as a
// reading comes in): the end waits for that call, since the handler may use what the subscriber is
// about to destroy. Ended from its own handler, it does not wait for itself.
TEST(MemoryPressureSource, EndingASubscriptionWaitsForItsRunningHandler) {
    using Level = MemoryPressureLevel;
    MemoryPressureSource source(fixture("psi-idle.txt"), fixture("meminfo-plenty.txt"),
                                std::chrono::milliseconds(10));
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, released = false, handlerReturned = false;
    std::optional<MemoryPressureSource::Subscription> blocking;
    blocking.emplace(source.onLevelChange([&](Level) {
        std::unique_lock held(lock);
        started = true;
        changed.notify_all();
        changed.wait(held, [&] { return released; });
        handlerReturned = true;
    }));
    {
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(10), [&] { return started; }));
    }
    std::atomic<bool> ended = false;
    bool returnedBeforeEnd = false;
    std::thread ending([&] {
        blocking.reset();
        {
            std::lock_guard held(lock);
            returnedBeforeEnd = handlerReturned;
        }
        ended = true;
    });
    // Long enough for an end that does not wait to have come back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended) << "the subscription ended while its handler was still running";
    {
        std::lock_guard held(lock);
        released = true;
    }
    changed.notify_all();
    ending.join();
    EXPECT_TRUE(returnedBeforeEnd);

    std::optional<MemoryPressureSource::Subscription> selfEnding;
    std::promise<void> endedItself;
    {
        std::lock_guard held(lock);
        selfEnding.emplace(source.onLevelChange([&](Level) {
            { std::lock_guard held(lock); } // until the subscription is in place
            selfEnding.reset();
            endedItself.set_value();
        }));
    }
    EXPECT_EQ(endedItself.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
} // namespace vell
