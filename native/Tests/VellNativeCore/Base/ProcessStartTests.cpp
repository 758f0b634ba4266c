#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/ProcessStart.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace vell {
namespace {

TEST(ProcessStart, StatFieldsAreReadAfterTheCommandName) {
    const std::string tail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19 20";
    struct Case {
        std::string line;
        std::optional<unsigned long long> expected;
    };
    const Case cases[] = {
        {"123 (VellNative) S" + tail, 4242},
        {"123 (Vell (copy) ) x) S" + tail, 4242},
        {"123 (a b) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242", 4242},
        {"123 (VellNative) S 1 2 3", std::nullopt},
        {"123 (VellNative) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 soon 19", std::nullopt},
        {"123 VellNative S" + tail, std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& item : cases)
        EXPECT_EQ(procStatField(item.line, 22), item.expected) << item.line;
    EXPECT_EQ(procStatField("123 (Vell (copy) ) x) S 77" + tail, 4), 77u);
}

// A real process's start time counts on CLOCK_BOOTTIME: a child started between two readings of
// it started between them, to a clock tick; its parent is this process.
TEST(ProcessStart, AChildStartedBetweenTwoReadingsStartedBetweenThem) {
    const double before = continuousNow();
    ChildProcess::Options options;
    options.executable = "/bin/sleep";
    options.arguments = {"10"};
    ChildProcess child(std::move(options));
    const double after = continuousNow();
    const std::optional<double> started = processStartTime(child.pid());
    ASSERT_TRUE(started);
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_GE(*started, before - tick);
    EXPECT_LE(*started, after + tick);
    EXPECT_EQ(parentProcess(child.pid()), ::getpid());
    child.kill();
    child.waitForExit(uptimeNow() + 10);
    EXPECT_EQ(processStartTime(child.pid()), std::nullopt);
}

} // namespace
} // namespace vell
