/*
 * Checks the readings a process takes of its own processor time and memory, the translation of
 * installation words into health words, and the JSON built for input devices. The first processor
 * test depends on order: it needs the very first sample in its process, and later samples are
 * measured against earlier ones. The word test calls its function without a controller, while the
 * device test starts one from the shared fixture and feeds the device cache directly.
 */
#include "ControllerTestSupport.hpp"

#include "NativeProcessFigures.hpp"

#include "Base/Clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace vell {
namespace {

using json = nlohmann::json;

TEST(NativeProcessFigures, ProcessorUseHasNoFirstReadingAndIsNeverNegative) {
    // Each case runs in its own process, so this is the first sample.
    EXPECT_FALSE(NativeProcessCPU::percent());
    // Burn about 0.3 s of processor time on a second thread.
    std::thread burner([] {
        const double until = uptimeNow() + 0.3;
        // The volatile variable keeps the optimiser from removing the arithmetic.
        volatile double sink = 0;
        while (uptimeNow() < until)
            sink = sink + std::sqrt(sink + 1);
    });
    // Joining before the second sample makes sure the burned time is already part of the process
    // total.
    burner.join();
    const auto busy = NativeProcessCPU::percent();
    ASSERT_TRUE(busy);
    EXPECT_GT(*busy, 0);

    // The computation as a sequence: each row's sample is the previous one of the next row.
    struct Row {
        const char* name;
        double now, seconds;
        std::optional<double> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Replaces the real sample with a known baseline of 10 s used at time 100. The first row then
    // gives (11 - 10) / (102 - 100), which is 50 percent.
    NativeProcessCPU::percent(100, 10);
    const std::vector<Row> rows = {
        {"half a core", 102, 11, 50.0},           {"no time passed", 102, 12, std::nullopt},
        {"time ran back", 101, 12, std::nullopt}, {"usage fell", 103, 11, 0.0},
        {"not a number", 104, nan, 0.0},          {"after a number that was not one", 105, 15, 0.0},
        {"four cores", 106, 19, 400.0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(NativeProcessCPU::percent(row.now, row.seconds), row.expected) << row.name;
}

TEST(NativeProcessFigures, ResidentMemoryGrowsWhenPagesAreTouched) {
    const std::uint64_t before = NativeProcessMemory::residentBytes();
    ASSERT_GT(before, 0u);
    const std::size_t size = 64u << 20;
    std::unique_ptr<char[]> block(new char[size]);
    // Writing to the whole block makes the system back its pages with memory; allocating alone
    // need not raise the resident figure.
    std::memset(block.get(), 1, size);
    const std::uint64_t after = NativeProcessMemory::residentBytes();
    // Asks for 48 of the 64 MiB, which leaves room for other memory of the process being given
    // back meanwhile.
    EXPECT_GE(after, before + (48u << 20)) << before << " -> " << after;
    volatile char keep = block[size - 1];
    (void)keep;
}

TEST(NativeParityControllerHealth, InstallationWordsBecomeHealthWords) {
    // Matching is case-sensitive, so "Ready" falls to "idle" like a missing status, while
    // "retrying" and "cancelling" both still count as downloading.
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
        {"ready", "ready"},
        {"validating", "validating"},
        {"downloading", "downloading"},
        {"retrying", "downloading"},
        {"cancelling", "downloading"},
        {"error", "error"},
        {"not_ready", "idle"},
        {"Ready", "idle"},
        {std::nullopt, "idle"},
    };
    for (const auto& [status, word] : rows)
        EXPECT_EQ(NativeParityController::modelHealthState(status), word) << status.value_or("(none)");
}

class NativeParityControllerHealthTest : public test::ControllerFixture {};

TEST_F(NativeParityControllerHealthTest, TheDeviceListIsTheCacheInItsOrderWithFixedFormat) {
    start();
    EXPECT_EQ(controller->inputDevicesPayload(), json::array()) << "nothing before the first report";
    ASSERT_TRUE(controller->audioDeviceCache().accept(
        {AudioInputDevice("usb-mic", 7, "USB Mic", false, false, false, false, true),
         // No UID and no availability reported: an empty UID, available.
         AudioInputDevice(std::nullopt, 3, "Loopback", true, std::nullopt, true)},
        std::nullopt));
    // Index 7 stays ahead of index 3, so the list is not sorted by index. Channels and sample rate
    // are the same constants for both devices.
    const json expected = json::array({json{{"index", 7},
                                            {"name", "USB Mic"},
                                            {"uid", "usb-mic"},
                                            {"default", false},
                                            {"channels", 1},
                                            {"sample_rate", 48000},
                                            {"virtual", false},
                                            {"available", true}},
                                       json{{"index", 3},
                                            {"name", "Loopback"},
                                            {"uid", ""},
                                            {"default", true},
                                            {"channels", 1},
                                            {"sample_rate", 48000},
                                            {"virtual", true},
                                            {"available", true}}});
    EXPECT_EQ(controller->inputDevicesPayload(), expected);
}

} // namespace
} // namespace vell
