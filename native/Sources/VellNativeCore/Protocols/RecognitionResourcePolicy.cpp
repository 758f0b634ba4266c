/*
 * Computes the time-outs and memory limit for recognition work and rejects audio outside the
 * accepted format.
 */
#include "Protocols/RecognitionResourcePolicy.hpp"

#include "Speech/SpeechEngineError.hpp"
#include "Speech/SpeechQualityCatalog.hpp"

#include <algorithm>
#include <unistd.h>

namespace vell {

double RecognitionResourcePolicy::preparationTimeout(std::string_view profile) noexcept {
    if (profile == SpeechQualityCatalog::fastProfileID ||
        profile == SpeechQualityCatalog::balancedProfileID) {
        return 300;
    }
    return 90;
}

double RecognitionResourcePolicy::finalTimeout(std::uint64_t pcmBytes) noexcept {
    // 32,000 bytes are one second of audio, so this allows half its length plus 30 s. One minute
    // gives 60 s, the lower bound; from nine minutes on the result stays at 300 s.
    const double seconds = static_cast<double>(pcmBytes) / 32'000.0 * 0.5 + 30.0;
    return std::min(std::max(seconds, 60.0), 300.0);
}

std::uint64_t RecognitionResourcePolicy::workerFootprintLimit(std::uint64_t physicalMemory) noexcept {
    // 8 GiB of memory gives 2 GiB; from 12 GiB up the cap applies.
    return std::min(physicalMemory >> 2, maximumWorkerFootprint);
}

std::optional<std::uint64_t> RecognitionResourcePolicy::physicalMemory() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf() returns -1 on failure, which the unsigned casts below would turn into a huge
    // number.
    if (pages <= 0 || pageSize <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

void RecognitionResourcePolicy::validatePCM(const PCM16Audio& audio) {
    // An odd byte count would cut a 16-bit sample in half. Each broken condition leads to the same
    // error and message.
    const bool accepted = audio.sampleRate == 16'000.0 && audio.channels == 1 && !audio.samples.empty() &&
                          audio.samples.size() % 2 == 0 && audio.samples.size() <= maximumPCMBytes;
    if (!accepted) throw SpeechEngineError::unavailable(std::string(audioLimitsMessage));
}

} // namespace vell
