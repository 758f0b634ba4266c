/*
 * Checks what an input device reports when its optional flags are absent, present or in conflict
 * with its name. The stored fields stay optional and the accessors resolve them: a stored flag is
 * used as it stands, otherwise built-in and virtual are judged from words in the name, Bluetooth
 * falls to false and available to true. Equality works on the stored fields, while route() passes
 * on the resolved values.
 */
#include "Capture/AudioInputDevice.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vell {
namespace {

TEST(AudioInputDevice, AbsentFlagsFallBackToDefaultsAndNameWords) {
    const AudioInputDevice device(std::nullopt, 73, "BlackHole 2ch", false);
    EXPECT_EQ(device.id(), "73");
    EXPECT_TRUE(device.isVirtual());
    EXPECT_FALSE(device.isBuiltIn());
    EXPECT_FALSE(device.isBluetooth());
    EXPECT_TRUE(device.isAvailable());
    // The largest identifier must print as unsigned; through a signed 32-bit type it would read
    // -1.
    EXPECT_EQ(AudioInputDevice(std::nullopt, 4'294'967'295u, "x", false).id(), "4294967295");
}

TEST(AudioInputDevice, NameWordsClassifyBuiltInAndVirtualDevices) {
    struct Case {
        const char* name;
        bool builtIn;
        bool isVirtual;
    };
    // Words match inside longer ones and in any letter case, as with Aggregate in
    // CADefaultDeviceAggregate-1234 and with BUILT-IN MIC.
    const std::vector<Case> cases = {
        {"MacBook Air Microphone", true, false},
        {"Built-in Microphone", true, false},
        {"BUILT-IN MIC", true, false},
        {"iMac Microphone", true, false},
        {"Mac mini Input", true, false},
        {"Mac Studio Display", true, false},
        {"Mac Pro Line In", true, false},
        {"Microsoft Teams Audio", false, true},
        {"ZoomAudioDevice", false, true},
        {"Soundflower (2ch)", false, true},
        {"Loopback Audio", false, true},
        {"Aggregate Device", false, true},
        {"CADefaultDeviceAggregate-1234", false, true},
        {"Multi-Output Device", false, true},
        {"VB-Cable", false, true},
        {"Virtual Mic", false, true},
        {"USB Audio CODEC", false, false},
        {"AirPods Pro", false, false},
        {"Built in Microphone", false, false}, // no hyphen: not one of the words
        {"M\u00E4c mini", false, false},       // diacritics count
    };
    for (const Case& c : cases) {
        const AudioInputDevice device("uid", 1, c.name, false);
        EXPECT_EQ(device.isBuiltIn(), c.builtIn) << c.name;
        EXPECT_EQ(device.isVirtual(), c.isVirtual) << c.name;
    }
}

TEST(AudioInputDevice, PresentFlagsWinOverTheNameInBothDirections) {
    // The last two arguments are builtIn, left absent, and virtual, set to false. Without that
    // false, the word Loopback would make the device virtual.
    const AudioInputDevice loopback("uid", 2, "Loopback Audio", false, std::nullopt, false);
    EXPECT_FALSE(loopback.isVirtual());
    const AudioInputDevice macbook("uid", 3, "MacBook Pro Microphone", false, false);
    EXPECT_FALSE(macbook.isBuiltIn());
    const AudioInputDevice usb("uid", 4, "USB Mic", false, true, true, true, false);
    EXPECT_TRUE(usb.isBuiltIn());
    EXPECT_TRUE(usb.isVirtual());
    EXPECT_TRUE(usb.isBluetooth());
    EXPECT_FALSE(usb.isAvailable());
}

TEST(AudioInputDevice, EqualityComparesEveryFieldIncludingAbsence) {
    const AudioInputDevice base("uid", 5, "Mic", true);
    AudioInputDevice availableTrue = base;
    // Absent and true give the same isAvailable() but are different stored values, so the devices
    // are not equal.
    availableTrue.available = true;
    EXPECT_NE(base, availableTrue);
    EXPECT_EQ(base.isAvailable(), availableTrue.isAvailable());
    AudioInputDevice noUID = base;
    noUID.uid.reset();
    EXPECT_NE(base, noUID);
    AudioInputDevice emptyUID = base;
    emptyUID.uid = "";
    EXPECT_NE(noUID, emptyUID);
    EXPECT_EQ(base, AudioInputDevice("uid", 5, "Mic", true));
    EXPECT_NE(base, AudioInputDevice("uid", 5, "Mic", false));
    // Only the Bluetooth flag differs: an explicit false is not equal to an absent one, though
    // both report false.
    EXPECT_NE(base, AudioInputDevice("uid", 5, "Mic", true, std::nullopt, std::nullopt, false));
}

TEST(AudioInputDevice, RouteCarriesTheDerivedFlags) {
    const AudioInputDevice device("uid-9", 9, "Built-in Microphone", true, std::nullopt, std::nullopt,
                                  std::nullopt, false);
    // MicrophoneRoute takes virtual before built-in, the reverse of AudioInputDevice. Here true,
    // false, true mean default, not virtual and built-in, and the two closing falses are Bluetooth
    // and available. These are plain bools, so a swap would still compile.
    EXPECT_EQ(device.route(),
              MicrophoneRoute(9, "Built-in Microphone", true, false, true, "uid-9", false, false));
    const AudioInputDevice bare(std::nullopt, 10, "Aggregate Device", false, std::nullopt, std::nullopt,
                                true);
    // Virtual comes from the word Aggregate, Bluetooth from the stored flag and available from its
    // default.
    EXPECT_EQ(bare.route(),
              MicrophoneRoute(10, "Aggregate Device", false, true, false, std::nullopt, true, true));
}

} // namespace
} // namespace vell
