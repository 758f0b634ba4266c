/*
 * Fixes the JSON form of input devices and of device snapshots, in both directions. A snapshot
 * wraps a device list with a protocol version and a revision. Encoded text is compared in full, so
 * key order, escaping and the omission of absent fields are part of what is checked. Decoding is
 * strict about required keys and types but ignores unknown device keys, and one fault fails the
 * whole text with JsonDecodingError.
 */
#include "Base/Json.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Capture/AudioDeviceSnapshot.hpp"
#include "Capture/AudioInputDevice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

TEST(AudioInputDeviceCoding, MinimalDeviceDecodesWithDerivedDefaultsAndEncodesThreeKeys) {
    const std::string json = R"({"audioDeviceID":73,"name":"BlackHole 2ch","isSystemDefault":false})";
    const auto devices = AudioInputDevice::decodeList("[" + json + "]");
    ASSERT_EQ(devices.size(), 1u);
    const AudioInputDevice& device = devices.front();
    EXPECT_FALSE(device.uid.has_value());
    EXPECT_TRUE(device.isVirtual());
    EXPECT_FALSE(device.isBuiltIn());
    EXPECT_FALSE(device.isBluetooth());
    EXPECT_TRUE(device.isAvailable());
    EXPECT_EQ(device.id(), "73");
    // Derived values are not written back: isVirtual() is true because of the word BlackHole, yet
    // no virtual key appears, so the round trip gives the same three keys.
    EXPECT_EQ(AudioInputDevice::encodeList(devices), "[" + json + "]");
}

TEST(AudioInputDeviceCoding, EncodesFieldsInDeclarationOrderWithUIDFirst) {
    struct Case {
        AudioInputDevice device;
        std::string json;
    };
    // The cases cover the largest 32-bit identifier, a slash and a quote that are escaped,
    // non-ASCII text that is not, and an empty UID, which is written as a key while an absent one
    // is left out.
    const std::vector<Case> cases = {
        {AudioInputDevice("AppleUSBAudioEngine:Vendor/1", 4'294'967'295u, "USB \"Mic\"", true, false, false,
                          true, true),
         R"({"uid":"AppleUSBAudioEngine:Vendor\/1","audioDeviceID":4294967295,"name":"USB \"Mic\"",)"
         R"("isSystemDefault":true,"builtIn":false,"virtual":false,"bluetooth":true,"available":true})"},
        {AudioInputDevice("", 0, "", false, std::nullopt, true),
         R"({"uid":"","audioDeviceID":0,"name":"","isSystemDefault":false,"virtual":true})"},
        {AudioInputDevice(std::nullopt, 5, "Caf\u00E9", false, std::nullopt, std::nullopt, std::nullopt,
                          false),
         "{\"audioDeviceID\":5,\"name\":\"Caf\u00E9\",\"isSystemDefault\":false,\"available\":false}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writeJson(c.device.toJson().value()), c.json);
        // Decoding starts from the expected text rather than from the encoder's output, so
        // matching mistakes in both directions cannot hide each other.
        const nlohmann::json parsed = parseJson(c.json);
        EXPECT_EQ(AudioInputDevice::fromJson(JsonObjectReader(parsed)), c.device) << c.json;
    }
}

TEST(AudioInputDeviceCoding, NullReadsAsAbsentAndUnknownKeysAreIgnored) {
    const auto devices = AudioInputDevice::decodeList(
        R"([{"uid":null,"audioDeviceID":1,"name":"Mic","isSystemDefault":true,"builtIn":null,"virtual":null,)"
        R"("bluetooth":null,"available":null,"id":"1","isBuiltIn":true,"transport":"usb"}])");
    ASSERT_EQ(devices.size(), 1u);
    // Equality covers the optional fields, so this also shows that isBuiltIn was not taken for
    // builtIn: the flag stays absent.
    EXPECT_EQ(devices.front(), AudioInputDevice(std::nullopt, 1, "Mic", true));
    EXPECT_TRUE(AudioInputDevice::decodeList("[]").empty());
}

TEST(AudioInputDeviceCoding, OneBadDeviceFailsTheWholeList) {
    const std::string good = R"({"audioDeviceID":1,"name":"Mic","isSystemDefault":true})";
    // Each entry has one defect: first a missing required key, then a value out of range or of the
    // wrong type, and last something that is not an object. 4294967296 is 2^32, one more than the
    // identifier can hold. Optional keys are checked too when present, as available and uid show.
    const std::vector<std::string> badDevices = {
        R"({"name":"Mic","isSystemDefault":true})",
        R"({"audioDeviceID":1,"isSystemDefault":true})",
        R"({"audioDeviceID":1,"name":"Mic"})",
        R"({"audioDeviceID":4294967296,"name":"Mic","isSystemDefault":true})",
        R"({"audioDeviceID":-1,"name":"Mic","isSystemDefault":true})",
        R"({"audioDeviceID":"1","name":"Mic","isSystemDefault":true})",
        R"({"audioDeviceID":1,"name":"Mic","isSystemDefault":1})",
        R"({"audioDeviceID":1,"name":null,"isSystemDefault":true})",
        R"({"audioDeviceID":1,"name":"Mic","isSystemDefault":true,"available":"yes"})",
        R"({"uid":7,"audioDeviceID":1,"name":"Mic","isSystemDefault":true})",
        R"("Mic")",
    };
    for (const std::string& bad : badDevices) {
        // The good device comes first, so a decoder that kept what it had read so far would be
        // caught.
        EXPECT_THROW(AudioInputDevice::decodeList("[" + good + "," + bad + "]"), JsonDecodingError) << bad;
    }
    EXPECT_THROW(AudioInputDevice::decodeList(good), JsonDecodingError); // a bare object is not a list
    // The snapshot's own keys are valid here; the missing audioDeviceID of its second device is
    // enough to fail it.
    const std::string snapshot =
        R"({"protocolVersion":2,"revision":1,"devices":[)" + good + "," + badDevices[0] + "]}";
    EXPECT_THROW(AudioDeviceSnapshot::decode(snapshot), JsonDecodingError);
}

TEST(AudioDeviceSnapshotCoding, EncodesVersionRevisionDevicesAndDecodesAnyVersion) {
    // The revision is 2^64 - 1. A double has 53 bits of precision and would round it to 2^64, so
    // the number has to stay an unsigned integer both ways.
    const AudioDeviceSnapshot snapshot(18'446'744'073'709'551'615u,
                                       {AudioInputDevice("U1", 1, "Built-in Microphone", true, true),
                                        AudioInputDevice(std::nullopt, 2, "USB", false)});
    EXPECT_EQ(snapshot.protocolVersion, 2);
    const std::string line = snapshot.encode();
    EXPECT_EQ(
        line,
        R"({"protocolVersion":2,"revision":18446744073709551615,"devices":[)"
        R"({"uid":"U1","audioDeviceID":1,"name":"Built-in Microphone","isSystemDefault":true,"builtIn":true},)"
        R"({"audioDeviceID":2,"name":"USB","isSystemDefault":false}]})");
    const AudioDeviceSnapshot decoded = AudioDeviceSnapshot::decode(line);
    EXPECT_EQ(decoded.revision, snapshot.revision);
    EXPECT_EQ(decoded.devices, snapshot.devices);

    // Decoding does not judge the version; readers accept only 2.
    const AudioDeviceSnapshot future =
        AudioDeviceSnapshot::decode(R"({"protocolVersion":3,"revision":0,"devices":[]})");
    EXPECT_EQ(future.protocolVersion, 3);
    EXPECT_NE(future.protocolVersion, AudioDeviceSnapshot::version);
}

TEST(AudioDeviceSnapshotCoding, MissingOrMistypedKeysFail) {
    // None of the three keys is optional. Null is refused for devices, unlike null for a device's
    // optional fields, and 2.5 is not cut down to 2.
    const std::vector<std::string> bad = {
        R"({"protocolVersion":2,"devices":[]})",
        R"({"revision":1,"devices":[]})",
        R"({"protocolVersion":2,"revision":1})",
        R"({"protocolVersion":2,"revision":-1,"devices":[]})",
        R"({"protocolVersion":2,"revision":1,"devices":{}})",
        R"({"protocolVersion":2,"revision":1,"devices":null})",
        R"({"protocolVersion":2.5,"revision":1,"devices":[]})",
        R"([])",
    };
    for (const std::string& line : bad) {
        EXPECT_THROW(AudioDeviceSnapshot::decode(line), JsonDecodingError) << line;
    }
}

} // namespace
} // namespace vell
