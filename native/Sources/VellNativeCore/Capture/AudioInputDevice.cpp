/*
 * Answers what kind of device an entry is, and converts devices to and from JSON. A flag reported
 * by the worker decides first; without it, the name is searched for known words. route() passes
 * these settled answers on to microphone selection, while JSON carries the raw flags, so a reader
 * can still tell an unknown flag from a false one.
 */
#include "Capture/AudioInputDevice.hpp"

#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"

#include <array>
#include <string_view>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vell {

namespace {

// Tested in this order; the first word found decides.
constexpr std::array<std::string_view, 6> kBuiltInWords = {"macbook",  "built-in",   "imac",
                                                           "mac mini", "mac studio", "mac pro"};
// Entries must be lower-case, because only the device name is lowered before the search. They
// match anywhere in the name, so "virtual" also covers "My Virtual Cable".
constexpr std::array<std::string_view, 11> kVirtualWords = {"microsoft teams audio",
                                                            "zoomaudiodevice",
                                                            "blackhole",
                                                            "soundflower",
                                                            "loopback audio",
                                                            "aggregate device",
                                                            "cadeviceaggregate",
                                                            "deviceaggregate",
                                                            "multi-output device",
                                                            "vb-cable",
                                                            "virtual"};

// Tells whether any of the words occurs in the name, comparing in UTF-16 after lowering the name.
// "MacBook Pro Microphone" becomes "macbook pro microphone" and matches "macbook" at index 0.
template <std::size_t N>
bool nameContainsAny(const std::string& name, const std::array<std::string_view, N>& words) {
    // Root-locale lower-casing, so a Turkish or Lithuanian user locale cannot change the answer.
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(name);
    lowered.toLower(icu::Locale::getRoot());
    for (std::string_view word : words) {
        const icu::UnicodeString needle =
            icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), word.size()));
        // indexOf gives -1 for no match, so index 0 has to count as found.
        if (lowered.indexOf(needle) >= 0) return true;
    }
    return false;
}

} // namespace

bool AudioInputDevice::nameLooksBuiltIn(const std::string& name) {
    return nameContainsAny(name, kBuiltInWords);
}

bool AudioInputDevice::nameLooksVirtual(const std::string& name) {
    return nameContainsAny(name, kVirtualWords);
}

bool AudioInputDevice::isBuiltIn() const {
    // Tests whether the flag is present, not whether it is true: a present false stays false even
    // for a name containing "MacBook".
    return builtIn ? *builtIn : nameLooksBuiltIn(name);
}

bool AudioInputDevice::isVirtual() const {
    // Decided separately from isBuiltIn, so without flags a name such as "iMac Virtual" is both.
    return virtual_ ? *virtual_ : nameLooksVirtual(name);
}

MicrophoneRoute AudioInputDevice::route() const {
    // Several neighbouring arguments are plain bools, so a swapped pair would still compile.
    // Absent flags are resolved here: bluetooth becomes false and available becomes true.
    return MicrophoneRoute(audioDeviceID, name, isSystemDefault, isVirtual(), isBuiltIn(), uid, isBluetooth(),
                           isAvailable());
}

JsonObjectWriter AudioInputDevice::toJson() const {
    JsonObjectWriter object;
    // Writes the stored optionals, not isBuiltIn() or isVirtual(); otherwise a guess from the name
    // would reach the reader as a reported flag.
    object.putOptional("uid", uid)
        .put("audioDeviceID", audioDeviceID)
        .put("name", name)
        .put("isSystemDefault", isSystemDefault)
        .putOptional("builtIn", builtIn)
        .putOptional("virtual", virtual_)
        .putOptional("bluetooth", bluetooth)
        .putOptional("available", available);
    return object;
}

AudioInputDevice AudioInputDevice::fromJson(const JsonObjectReader& object) {
    // Only the identifier, name and default flag are required. The four optional bools share one
    // type, so their order must follow the constructor's.
    return AudioInputDevice(object.optionalString("uid"), object.requiredInt<std::uint32_t>("audioDeviceID"),
                            object.requiredString("name"), object.requiredBool("isSystemDefault"),
                            object.optionalBool("builtIn"), object.optionalBool("virtual"),
                            object.optionalBool("bluetooth"), object.optionalBool("available"));
}

std::string AudioInputDevice::encodeList(const std::vector<AudioInputDevice>& devices) {
    // Starting from an explicit array makes an empty list encode as [], which decodeList accepts;
    // a default JSON value would be null and fail its array check.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const AudioInputDevice& device : devices)
        array.push_back(device.toJson().value());
    return writeJson(array);
}

std::vector<AudioInputDevice> AudioInputDevice::decodeList(std::string_view line) {
    const nlohmann::json value = parseJson(line);
    // Valid JSON may still be an object, a number or null, so the type is checked before the array
    // reader is built.
    if (!value.is_array()) JsonRead::fail("", "expected an array");
    return JsonArrayReader(value).mapObjects(&AudioInputDevice::fromJson);
}

} // namespace vell
