#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The two ways the audio worker captures the microphone. The raw values and worker arguments
// are the contract between the application and the worker and never change.
class AudioCaptureBackend {
  public:
    enum Value : std::uint8_t { engine, direct };
    using Environment = std::map<std::string, std::string>;

    constexpr AudioCaptureBackend(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }

    // The application's choice: engine only for VELL_AUDIO_BACKEND exactly "av_audio_engine".
    static AudioCaptureBackend configured(const Environment& environment);
    // The worker's choice from its whole command line: engine only when "--av-audio-engine" is
    // present; "--direct-core-audio" is not looked for, so no argument at all means direct.
    static AudioCaptureBackend configured(const std::vector<std::string>& workerArguments);

    // This process's environment as a dictionary (entries without "=" are skipped).
    static Environment processEnvironment();

    static std::optional<AudioCaptureBackend> fromRawValue(std::string_view rawValue) noexcept;
    std::string_view rawValue() const noexcept;
    std::string_view workerArgument() const noexcept;

  private:
    Value value_;
};

} // namespace vell

template <> struct std::hash<vell::AudioCaptureBackend> {
    std::size_t operator()(vell::AudioCaptureBackend backend) const noexcept {
        return std::hash<int>()(static_cast<int>(static_cast<vell::AudioCaptureBackend::Value>(backend)));
    }
};
