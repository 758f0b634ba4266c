#include "VellPlatform/PulseAudio/PulseInputDevices.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

PulseSource makeSource(std::uint32_t index, std::string name, std::optional<std::string> description) {
    PulseSource source;
    source.index = index;
    source.name = std::move(name);
    source.description = std::move(description);
    source.sampleRate = 48000;
    source.channels = 1;
    source.channelMap = {0};
    return source;
}

// What no test server can show: every way a source's records map onto one device.
TEST(PulseInputDevicesTest, MapsOneSourceByItsRecords) {
    struct Case {
        const char* what;
        std::optional<std::string> description;
        std::optional<std::string> formFactor, bus, deviceClass;
        bool monitor, portUnplugged, lidClosed;
        AudioInputDevice expected;
    };
    const Case cases[] = {
        {"plain USB microphone",
         "USB Mic",
         std::nullopt,
         "usb",
         std::nullopt,
         false,
         false,
         false,
         {"src", 8, "USB Mic", false, false, std::nullopt, false, true}},
        {"no description",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         false,
         false,
         {"src", 8, "Microphone 8", false, false, std::nullopt, false, true}},
        {"empty description counts as none",
         "",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         false,
         false,
         {"src", 8, "Microphone 8", false, false, std::nullopt, false, true}},
        {"monitor",
         "Monitor of Speakers",
         std::nullopt,
         std::nullopt,
         "monitor",
         true,
         false,
         false,
         {"src", 8, "Monitor of Speakers", false, false, true, false, true}},
        {"monitor by its class alone",
         "Monitor of Speakers",
         std::nullopt,
         std::nullopt,
         "monitor",
         false,
         false,
         false,
         {"src", 8, "Monitor of Speakers", false, false, true, false, true}},
        // Processed microphones: echo cancellation, remapping, filter chains.
        {"filter is a microphone",
         "Echo-Cancel Source",
         std::nullopt,
         std::nullopt,
         "filter",
         false,
         false,
         false,
         {"src", 8, "Echo-Cancel Source", false, false, false, false, true}},
        {"filter whose name has a virtual word",
         "Virtual Source on USB Mic",
         std::nullopt,
         std::nullopt,
         "filter",
         false,
         false,
         false,
         {"src", 8, "Virtual Source on USB Mic", false, false, false, false, true}},
        {"abstract",
         "Null Input",
         std::nullopt,
         std::nullopt,
         "abstract",
         false,
         false,
         false,
         {"src", 8, "Null Input", false, false, true, false, true}},
        {"sound card class is not virtual",
         "Line In",
         std::nullopt,
         "pci",
         "sound",
         false,
         false,
         false,
         {"src", 8, "Line In", false, false, std::nullopt, false, true}},
        {"bluetooth headset",
         "Headset",
         "headset",
         "bluetooth",
         std::nullopt,
         false,
         false,
         false,
         {"src", 8, "Headset", false, false, std::nullopt, true, true}},
        {"internal, lid open",
         "Built-in Mic",
         "internal",
         "pci",
         std::nullopt,
         false,
         false,
         false,
         {"src", 8, "Built-in Mic", false, true, std::nullopt, false, true}},
        {"internal, lid closed",
         "Built-in Mic",
         "internal",
         "pci",
         std::nullopt,
         false,
         false,
         true,
         {"src", 8, "Built-in Mic", false, true, std::nullopt, false, false}},
        {"external, lid closed",
         "USB Mic",
         std::nullopt,
         "usb",
         std::nullopt,
         false,
         false,
         true,
         {"src", 8, "USB Mic", false, false, std::nullopt, false, true}},
        {"bluetooth, lid closed",
         "Headset",
         "headset",
         "bluetooth",
         std::nullopt,
         false,
         false,
         true,
         {"src", 8, "Headset", false, false, std::nullopt, true, true}},
        {"active port unplugged",
         "Line In",
         std::nullopt,
         "pci",
         std::nullopt,
         false,
         true,
         false,
         {"src", 8, "Line In", false, false, std::nullopt, false, false}},
    };
    for (const Case& c : cases) {
        PulseDeviceState state;
        PulseSource source = makeSource(7, "src", c.description);
        source.formFactor = c.formFactor;
        source.bus = c.bus;
        source.deviceClass = c.deviceClass;
        source.isMonitor = c.monitor;
        source.activePortUnavailable = c.portUnplugged;
        state.sources.push_back(source);
        const auto devices = PulseInputDevices::inputDevices(state, c.lidClosed);
        ASSERT_EQ(devices.size(), 1u) << c.what;
        EXPECT_EQ(devices[0], c.expected) << c.what << ": " << devices[0].toJson().value().dump();
    }
}

TEST(PulseInputDevicesTest, SourceIndexZeroGetsANonZeroIdentifier) {
    PulseDeviceState state;
    state.sources.push_back(makeSource(0, "first", "First"));
    EXPECT_EQ(PulseInputDevices::inputDevices(state, false).at(0).audioDeviceID, 1u);
    EXPECT_EQ(PulseInputDevices::deviceUID(state, 1), "first");
    EXPECT_EQ(PulseInputDevices::deviceUID(state, 0), std::nullopt);
}

PulseCard makeCard(std::uint32_t index, std::string bus, bool activeHasSource, bool anyHasSource) {
    PulseCard card;
    card.index = index;
    card.name = "bluez_card.00_11_22_33_44_" + std::to_string(index);
    card.description = "Headphones " + std::to_string(index);
    card.bus = std::move(bus);
    card.activeProfileHasSource = activeHasSource;
    card.anyProfileHasSource = anyHasSource;
    return card;
}

TEST(PulseInputDevicesTest, BluetoothCardWithInputOnlyInAnotherProfileIsListedUnavailable) {
    PulseDeviceState state;
    state.cards.push_back(makeCard(3, "bluetooth", false, true));  // music profile on: listed
    state.cards.push_back(makeCard(4, "bluetooth", false, false)); // never has input: not listed
    state.cards.push_back(makeCard(5, "usb", false, true));        // not Bluetooth: not listed
    state.cards.push_back(makeCard(6, "bluetooth", true, true));   // its source is listed instead
    PulseSource headset = makeSource(9, "bluez_input.headset", "Headset");
    headset.card = 6;
    headset.bus = "bluetooth";
    state.sources.push_back(headset);
    PulseCard nameless = makeCard(10, "bluetooth", false, true);
    nameless.description.reset();
    state.cards.push_back(nameless);

    const auto devices = PulseInputDevices::inputDevices(state, true);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0], AudioInputDevice(state.cards[0].name, 0x8000'0004u, "Headphones 3", false, false,
                                           std::nullopt, true, false));
    EXPECT_EQ(devices[1],
              AudioInputDevice("bluez_input.headset", 10, "Headset", false, false, std::nullopt, true, true));
    const std::uint32_t namelessID = 0x8000'000Bu;
    EXPECT_EQ(devices[2],
              AudioInputDevice(nameless.name, namelessID, "Microphone " + std::to_string(namelessID), false,
                               false, std::nullopt, true, false));
    EXPECT_EQ(PulseInputDevices::deviceUID(state, 0x8000'0004u), state.cards[0].name);
    EXPECT_EQ(PulseInputDevices::deviceUID(state, 0x8000'0063u), std::nullopt);
    EXPECT_EQ(PulseInputDevices::deviceUID(state, 0x8000'0000u), std::nullopt);
    EXPECT_EQ(PulseInputDevices::deviceUID(state, 99), std::nullopt);
}

TEST(PulseInputDevicesTest, SortsDefaultFirstThenNamesWithNumbersByValueKeepingTies) {
    PulseDeviceState state;
    state.sources.push_back(makeSource(0, "zed", "Zed Mic"));
    state.sources.push_back(makeSource(1, "mic10", "Mic 10"));
    state.sources.push_back(makeSource(2, "mic2", "Mic 2"));
    state.sources.push_back(makeSource(3, "twin-a", "Twin"));
    state.sources.push_back(makeSource(4, "lower", "alpha"));
    state.sources.push_back(makeSource(5, "twin-b", "Twin"));
    state.defaultSourceName = "zed";
    std::vector<std::string> order;
    for (const auto& device : PulseInputDevices::inputDevices(state, false))
        order.push_back(*device.uid);
    EXPECT_EQ(order, (std::vector<std::string>{"zed", "lower", "mic2", "mic10", "twin-a", "twin-b"}));

    state.defaultSourceName = "nothing-by-that-name";
    for (const auto& device : PulseInputDevices::inputDevices(state, false))
        EXPECT_FALSE(device.isSystemDefault);
}

} // namespace
} // namespace vell
