#include "Recording/NativeAudioEnvironmentObserver.hpp"
#include "VellNative/Recording/SleepWake/FakeLogind.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace vell {
namespace {

using namespace vell::test;

class SleepWakeTest : public ::testing::Test {
  protected:
    void SetUp() override { g_main_context_push_thread_default(context_); }
    void TearDown() override {
        observer_.reset();
        iterate(0.1);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    void iterate(double seconds) {
        const double until = uptimeNow() + seconds;
        while (uptimeNow() < until)
            if (!g_main_context_iteration(context_, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void observe(const std::string& address) {
        observer_.emplace(
            [this](double at) {
                events_.push_back({"sleep", at});
            },
            [this](double at) {
                events_.push_back({"wake", at});
            },
            address);
    }

    GMainContext* context_ = g_main_context_new();
    PrivateBus bus_;
    std::optional<NativeAudioEnvironmentObserver> observer_;
    std::vector<std::pair<std::string, double>> events_;
};

TEST_F(SleepWakeTest, TheLoginManagersSignalsBecomeSleepAndWakeWithRisingUptimes) {
    FakeLogind logind(bus_.address());
    observe(bus_.address());
    // The observer learns who owns the name asynchronously: repeat until it listens.
    const double deadline = uptimeNow() + 20;
    while (events_.empty() && uptimeNow() < deadline) {
        logind.prepareForSleep(true);
        iterate(0.2);
    }
    ASSERT_FALSE(events_.empty());
    const std::size_t sleeps = events_.size();
    logind.prepareForSleep(false);
    const double wakeDeadline = uptimeNow() + 20;
    while (events_.size() == sleeps && uptimeNow() < wakeDeadline)
        iterate(0.05);
    ASSERT_EQ(events_.size(), sleeps + 1);
    EXPECT_EQ(events_.front().first, "sleep");
    EXPECT_EQ(events_.back().first, "wake");
    EXPECT_GE(events_.back().second, events_.front().second);
    EXPECT_LE(events_.back().second, uptimeNow());

    // The same signal from a connection that does not own the name.
    SignalSender impostor(bus_.address());
    impostor.prepareForSleep(true);
    iterate(1.0);
    EXPECT_EQ(events_.size(), sleeps + 1);
}

TEST_F(SleepWakeTest, WithoutALoginManagerNothingIsReportedAndNothingFails) {
    observe(bus_.address());
    SignalSender other(bus_.address());
    other.prepareForSleep(true);
    iterate(1.0);
    EXPECT_TRUE(events_.empty());
    // A bus that does not answer at all.
    EXPECT_NO_THROW(
        NativeAudioEnvironmentObserver([](double) {}, [](double) {}, "unix:path=/nonexistent/bus"));
}

} // namespace
} // namespace vell
