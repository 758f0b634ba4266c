#include "VellPlatform/SpeechRuntime/VoiceActivityRuntime.hpp"

#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

namespace vell {
namespace {

// No runtime for compiled model folders is built in yet: every load fails, which the speech
// detector reports as a detector that cannot run.
class UnavailableVoiceActivityRuntime final : public VoiceActivityRuntime {
  public:
    std::shared_ptr<VoiceActivityModel> load(const std::filesystem::path&,
                                             const VoiceActivityConfiguration&) override {
        throw SpeechRuntimeError("The voice-activity runtime is not available in this build.");
    }
};

} // namespace

std::shared_ptr<VoiceActivityRuntime> VoiceActivityRuntime::system() {
    static const std::shared_ptr<VoiceActivityRuntime> runtime =
        std::make_shared<UnavailableVoiceActivityRuntime>();
    return runtime;
}

} // namespace vell
