#pragma once

#include "Base/VellError.hpp"
#include "Capture/AudioInputDevice.hpp"
#include "VellPlatform/PulseAudio/PulseConnection.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// The worker's list of input devices, read afresh from the sound server at every call: it keeps
// the server connection (queries come often) but no device state. Any thread may call it.
class NativeAudioDeviceCatalog {
  public:
    enum class DiscoveryErrorCase { unavailable };
    // The device list itself could not be read.
    class DiscoveryError : public CaseError<DiscoveryError, DiscoveryErrorCase> {
      public:
        using Case = DiscoveryErrorCase;
        explicit DiscoveryError(Case c = Case::unavailable)
            : CaseError(c, "The input devices could not be read.") {}
    };

    // Where the kernel reports lid switches: one folder per lid, each with a "state" file.
    static inline const std::filesystem::path systemLidFolder = "/proc/acpi/button/lid";

    explicit NativeAudioDeviceCatalog(PulseConnection& connection,
                                      std::filesystem::path lidFolder = systemLidFolder);

    // The sorted device list; throws DiscoveryError when the server cannot be read.
    std::vector<AudioInputDevice> queryInputDevices() const;
    // The same, also handing back the server's records it was made from.
    std::vector<AudioInputDevice> queryInputDevices(PulseDeviceState& records) const;
    // The device's UID as the server reports it now (an identifier may come to name another
    // device); nullopt for 0 and on any failure.
    std::optional<std::string> deviceUID(std::uint32_t audioDeviceID) const;

  private:
    // A missing folder or unreadable state counts as open: most machines have no lid.
    bool isLidClosed() const;

    PulseConnection& connection_;
    std::filesystem::path lidFolder_;
};

} // namespace vell
