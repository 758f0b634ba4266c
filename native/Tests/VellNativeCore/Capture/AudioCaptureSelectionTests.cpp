/*
 * Checks how a capture request, given as an optional device identifier and an optional UID, is
 * resolved against a list of input devices. The tests go down in precedence: a given UID decides
 * alone, then comes the identifier, and with neither the selection rule runs over the usable
 * devices that are not virtual. They share kDevices, and resolvedID reduces a result to its
 * identifier for comparison.
 */
#include "Capture/AudioCaptureSelection.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vell {
namespace {

std::optional<std::uint32_t> resolvedID(std::optional<std::uint32_t> deviceID,
                                        std::optional<std::string> deviceUID,
                                        const std::vector<AudioInputDevice>& devices) {
    const auto device = AudioCaptureSelection::resolve(deviceID, deviceUID, devices);
    if (!device) return std::nullopt;
    return device->audioDeviceID;
}

// Order matters: the last test expects USB-1 at index 1, and it is also the first usable entry
// that is neither virtual nor built-in. The last four entries are unusable for different reasons:
// unavailable, empty UID, absent UID and identifier 0.
const std::vector<AudioInputDevice> kDevices = {
    AudioInputDevice("BUILTIN", 10, "Built-in Microphone", false, true),
    AudioInputDevice("USB-1", 11, "USB Mic", false),
    AudioInputDevice("BH", 12, "BlackHole 2ch", true),
    AudioInputDevice("GONE", 13, "Old Headset", false, std::nullopt, std::nullopt, std::nullopt, false),
    AudioInputDevice("", 14, "No UID Mic", false),
    AudioInputDevice(std::nullopt, 15, "Absent UID Mic", false),
    AudioInputDevice("ZERO", 0, "Zero Mic", false),
};

TEST(AudioCaptureSelection, UIDDecidesAloneAndMayNameAVirtualDevice) {
    EXPECT_EQ(resolvedID(std::nullopt, "USB-1", kDevices), 11u);
    EXPECT_EQ(resolvedID(10, "USB-1", kDevices), 11u);
    EXPECT_EQ(resolvedID(std::nullopt, "BH", kDevices), 12u);
    // A UID that matches no usable device gives none, even when the identifier would match.
    EXPECT_EQ(resolvedID(10, "MISSING", kDevices), std::nullopt);
    EXPECT_EQ(resolvedID(10, "usb-1", kDevices), std::nullopt);
    EXPECT_EQ(resolvedID(std::nullopt, "GONE", kDevices), std::nullopt);
    // An empty UID counts as given. It neither matches device 14, whose UID is also empty, nor
    // falls back to the selection rule, which would give 11.
    EXPECT_EQ(resolvedID(std::nullopt, "", kDevices), std::nullopt);
    EXPECT_EQ(resolvedID(std::nullopt, "ZERO", kDevices), std::nullopt);
}

TEST(AudioCaptureSelection, IdentifierIsUsedWithoutUIDAndOnlyAmongUsableDevices) {
    // A virtual device may be named by identifier, just as by UID; only the choice made without
    // either skips it.
    EXPECT_EQ(resolvedID(12, std::nullopt, kDevices), 12u);
    EXPECT_EQ(resolvedID(10, std::nullopt, kDevices), 10u);
    EXPECT_EQ(resolvedID(13, std::nullopt, kDevices), std::nullopt); // unavailable
    EXPECT_EQ(resolvedID(14, std::nullopt, kDevices), std::nullopt); // empty UID
    EXPECT_EQ(resolvedID(15, std::nullopt, kDevices), std::nullopt); // no UID
    EXPECT_EQ(resolvedID(0, std::nullopt, kDevices), std::nullopt);  // identifier 0
    EXPECT_EQ(resolvedID(99, std::nullopt, kDevices), std::nullopt);
}

TEST(AudioCaptureSelection, NeitherGivenUsesTheSelectionRuleWithoutVirtualDevices) {
    // The virtual device is the default but is skipped; the non-built-in USB mic wins.
    EXPECT_EQ(resolvedID(std::nullopt, std::nullopt, kDevices), 11u);
    const std::vector<AudioInputDevice> virtualDefaultAndBuiltIn = {
        AudioInputDevice("V", 1, "Aggregate Device", true),
        AudioInputDevice("B", 2, "MacBook Pro Microphone", false)};
    EXPECT_EQ(resolvedID(std::nullopt, std::nullopt, virtualDefaultAndBuiltIn), 2u);
    EXPECT_EQ(resolvedID(std::nullopt, std::nullopt, {AudioInputDevice("V", 1, "Virtual Input", true)}),
              std::nullopt);
    EXPECT_EQ(resolvedID(std::nullopt, std::nullopt, {}), std::nullopt);
    // An unusable default (no UID) is not offered to the selection rule.
    const std::vector<AudioInputDevice> unusableDefault = {
        AudioInputDevice(std::nullopt, 1, "Headset", true),
        AudioInputDevice("B", 2, "Built-in Microphone", false)};
    // Headset is the default and not built-in, so it would win if it reached the rule. Without a
    // UID it is filtered out first, and only device 2 is left.
    EXPECT_EQ(resolvedID(std::nullopt, std::nullopt, unusableDefault), 2u);
}

TEST(AudioCaptureSelection, ReturnsTheListedDeviceUnchanged) {
    const auto device = AudioCaptureSelection::resolve(std::nullopt, "USB-1", kDevices);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(*device, kDevices[1]);
}

} // namespace
} // namespace vell
