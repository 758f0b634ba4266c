#pragma once

#include "Capture/AudioInputDevice.hpp"
#include "VellPlatform/PulseAudio/PulseDeviceState.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How the sound server's sources and cards become the input devices the worker lists. Pure
// functions over plain records, so every case can be checked without a server.
namespace vell::PulseInputDevices {

// Device identifiers: 0 means "no device" to the selection, and a source's index can be 0.
inline constexpr std::uint32_t cardFlag = 0x8000'0000u;
std::uint32_t sourceDeviceID(std::uint32_t sourceIndex) noexcept;
// A Bluetooth card that has an input only in another profile is listed under its card.
std::uint32_t cardDeviceID(std::uint32_t cardIndex) noexcept;

// One device per source, plus a Bluetooth card whose active profile has no source while another
// profile has one (listed as unavailable). Sorted: the default source first, then by name in the
// user's collation with numbers compared by value, ties keeping the server's order. A closed lid
// makes built-in devices unavailable.
std::vector<AudioInputDevice> inputDevices(const PulseDeviceState& state, bool lidClosed);

// The identifier's UID in this state (the source's or card's name); nullopt for 0 or no match.
std::optional<std::string> deviceUID(const PulseDeviceState& state, std::uint32_t audioDeviceID);

} // namespace vell::PulseInputDevices
