#pragma once

#include "Speech/PCM16Audio.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vell {

// Limits and time-outs that both ends of the recognition pipe apply. Times are seconds.
struct RecognitionResourcePolicy {
    // 30 minutes of 16 kHz mono 16-bit audio.
    static constexpr std::size_t maximumPCMBytes = 57'600'000;
    // Largest "samples" payload of one "append"; longer audio is sent in chunks of this size.
    static constexpr std::size_t maximumChunkBytes = 16'384;
    // Largest event line: the worker refuses to write more, the client reads with this limit.
    static constexpr std::size_t maximumMessageBytes = 262'144;
    // Largest encoded command the client sends; the worker reads lines of up to
    // commandLineReadLimit bytes, the newline not counted.
    static constexpr std::size_t maximumCommandBytes = 32'767;
    static constexpr std::size_t commandLineReadLimit = 32'768;

    static constexpr double installationValidationTimeout = 300;
    static constexpr std::uint64_t maximumWorkerFootprint = 3'221'225'472; // 3 GiB

    static constexpr std::string_view audioLimitsMessage =
        "The recording exceeds Quendle\u2019s supported audio limits. Try a shorter recording.";

    // 300 s for the two Whisper profiles, 90 s for any other.
    static double preparationTimeout(std::string_view profile) noexcept;
    // bytes / 32,000 x 0.5 + 30, kept within 60...300.
    static double finalTimeout(std::uint64_t pcmBytes) noexcept;
    // A quarter of physical memory, at most 3 GiB.
    static std::uint64_t workerFootprintLimit(std::uint64_t physicalMemory) noexcept;
    // Installed memory in bytes (sysconf pages x page size); absent when the system cannot say.
    static std::optional<std::uint64_t> physicalMemory() noexcept;

    // Accepts only 16 kHz mono with a non-zero, even byte count of at most maximumPCMBytes;
    // otherwise throws SpeechEngineError::unavailable(audioLimitsMessage).
    static void validatePCM(const PCM16Audio& audio);
};

} // namespace vell
