#pragma once

#include "Speech/LocalSpeechEngine.hpp"

#include <string_view>

namespace vell {

// Stands for an engine whose model is not installed: unavailable, and every session operation
// fails with the same message. It has no state.
class UninstalledNativeSpeechEngine final : public LocalSpeechEngine {
  public:
    static constexpr std::string_view notInstalledMessage =
        "The native speech engine has not been installed yet.";

    SpeechEngineAvailability availability() override;
    void beginLiveSession(PartialResultHandler onPartial, std::stop_token stop) override;
    void appendLiveAudio(const PCM16Audio& chunk, std::stop_token stop) override;
    RecognitionResult finishLiveSession(std::stop_token stop) override;
    void cancelLiveSession() noexcept override {}
};

} // namespace vell
