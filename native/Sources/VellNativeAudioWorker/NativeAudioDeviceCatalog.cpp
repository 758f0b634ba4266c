#include "VellNativeAudioWorker/NativeAudioDeviceCatalog.hpp"

#include "VellPlatform/PulseAudio/PulseInputDevices.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace vell {

NativeAudioDeviceCatalog::NativeAudioDeviceCatalog(PulseConnection& connection,
                                                   std::filesystem::path lidFolder)
    : connection_(connection), lidFolder_(std::move(lidFolder)) {}

std::vector<AudioInputDevice> NativeAudioDeviceCatalog::queryInputDevices() const {
    PulseDeviceState records;
    return queryInputDevices(records);
}

std::vector<AudioInputDevice> NativeAudioDeviceCatalog::queryInputDevices(PulseDeviceState& records) const {
    try {
        records = connection_.readDevices();
    } catch (const PulseUnavailable&) {
        throw DiscoveryError();
    }
    return PulseInputDevices::inputDevices(records, isLidClosed());
}

std::optional<std::string> NativeAudioDeviceCatalog::deviceUID(std::uint32_t audioDeviceID) const {
    using PulseInputDevices::cardFlag;
    if (audioDeviceID == 0 || audioDeviceID == cardFlag) return std::nullopt;
    // The one object asked for, not every source and card: a running capture's validation
    // comes through here.
    try {
        if (audioDeviceID & cardFlag) {
            const std::optional<PulseCard> card = connection_.card((audioDeviceID & ~cardFlag) - 1);
            return card ? std::optional<std::string>(card->name) : std::nullopt;
        }
        const std::optional<PulseSource> source = connection_.source(audioDeviceID - 1);
        return source ? std::optional<std::string>(source->name) : std::nullopt;
    } catch (const PulseUnavailable&) {
        return std::nullopt;
    }
}

bool NativeAudioDeviceCatalog::isLidClosed() const {
    std::error_code error;
    for (std::filesystem::directory_iterator it(lidFolder_, error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream file(it->path() / "state");
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // "state:      closed"
        if (text.find("closed") != std::string::npos) return true;
    }
    return false;
}

} // namespace vell
