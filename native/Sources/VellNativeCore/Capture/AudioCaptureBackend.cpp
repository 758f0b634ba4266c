/*
 * Maps the choice of capture backend to and from the strings that carry it: an environment value
 * on the application side and a command-line argument on the worker side. Both configured
 * overloads fall back to direct, while fromRawValue gives none for text it does not know.
 */
#include "Capture/AudioCaptureBackend.hpp"

#include <algorithm>
#include <unistd.h>

namespace vell {

namespace {
constexpr std::string_view kEnvironmentKey = "VELL_AUDIO_BACKEND";
constexpr std::string_view kEngineRaw = "av_audio_engine";
constexpr std::string_view kDirectRaw = "direct_core_audio";
constexpr std::string_view kEngineArgument = "--av-audio-engine";
constexpr std::string_view kDirectArgument = "--direct-core-audio";
} // namespace

AudioCaptureBackend AudioCaptureBackend::configured(const Environment& environment) {
    const auto found = environment.find(std::string(kEnvironmentKey));
    // The comparison is exact, so an unset variable, another letter case or a misspelt value all
    // end in direct.
    if (found != environment.end() && found->second == kEngineRaw) return engine;
    return direct;
}

AudioCaptureBackend AudioCaptureBackend::configured(const std::vector<std::string>& workerArguments) {
    const bool wantsEngine =
        std::any_of(workerArguments.begin(), workerArguments.end(),
                    [](const std::string& argument) { return argument == kEngineArgument; });
    // The engine argument wins wherever it stands, even when the direct argument is given too.
    return wantsEngine ? engine : direct;
}

AudioCaptureBackend::Environment AudioCaptureBackend::processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Splitting at the first "=" keeps later ones in the value: "A=b=c" becomes key "A" with
        // value "b=c".
        if (equals == std::string_view::npos) continue;
        // The first occurrence wins, as getenv() would see it.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

std::optional<AudioCaptureBackend> AudioCaptureBackend::fromRawValue(std::string_view rawValue) noexcept {
    if (rawValue == kEngineRaw) return AudioCaptureBackend(engine);
    if (rawValue == kDirectRaw) return AudioCaptureBackend(direct);
    return std::nullopt;
}

std::string_view AudioCaptureBackend::rawValue() const noexcept {
    // Gives the same constants that fromRawValue compares with, so a value survives the round
    // trip.
    return value_ == engine ? kEngineRaw : kDirectRaw;
}

std::string_view AudioCaptureBackend::workerArgument() const noexcept {
    return value_ == engine ? kEngineArgument : kDirectArgument;
}

} // namespace vell
