#pragma once

#include "Base/JsonObjectReader.hpp"
#include "Base/JsonObjectWriter.hpp"
#include "Capture/MicrophoneRoute.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell {

// One input device as the audio worker reports it. Optional flags are absent when the worker
// could not determine them; the derived properties then fall back to the device's name.
struct AudioInputDevice {
    AudioInputDevice(std::optional<std::string> uid, std::uint32_t audioDeviceID, std::string name,
                     bool isSystemDefault, std::optional<bool> builtIn = std::nullopt,
                     std::optional<bool> virtual_ = std::nullopt,
                     std::optional<bool> bluetooth = std::nullopt,
                     std::optional<bool> available = std::nullopt)
        : uid(std::move(uid)), audioDeviceID(audioDeviceID), name(std::move(name)),
          isSystemDefault(isSystemDefault), builtIn(builtIn), virtual_(virtual_), bluetooth(bluetooth),
          available(available) {}

    std::optional<std::string> uid;
    std::uint32_t audioDeviceID;
    std::string name;
    bool isSystemDefault;
    std::optional<bool> builtIn;
    std::optional<bool> virtual_; // "virtual" on the wire; the word is reserved in C++
    std::optional<bool> bluetooth;
    std::optional<bool> available;

    // Absence counts: a missing flag differs from a present one of any value.
    friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;

    // Decimal text of audioDeviceID; identity in lists.
    std::string id() const { return std::to_string(audioDeviceID); }
    bool isBluetooth() const noexcept { return bluetooth.value_or(false); }
    bool isAvailable() const noexcept { return available.value_or(true); }
    // A present flag always wins over the name, in both directions.
    bool isBuiltIn() const;
    bool isVirtual() const;

    MicrophoneRoute route() const;

    // The name tests alone, for a device whose flags are absent.
    static bool nameLooksBuiltIn(const std::string& name);
    static bool nameLooksVirtual(const std::string& name);

    // Keys are the field names in declaration order; absent optionals are left out and a null
    // reads as absent. The derived properties are never written.
    JsonObjectWriter toJson() const;
    static AudioInputDevice fromJson(const JsonObjectReader& object);

    // The one-shot device list: a bare JSON array, no version (one line, without the newline).
    static std::string encodeList(const std::vector<AudioInputDevice>& devices);
    static std::vector<AudioInputDevice> decodeList(std::string_view line);
};

} // namespace vell
