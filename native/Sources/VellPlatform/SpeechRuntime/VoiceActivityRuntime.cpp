#include "VellPlatform/SpeechRuntime/VoiceActivityRuntime.hpp"

#include "VellPlatform/SpeechRuntime/CompiledVoiceActivityModel.hpp"

namespace vell {
namespace {

// Loads compiled detector programs for the CPU runtime. The threshold is carried but not used: the
// model gives a probability per chunk and the caller judges it. Everything runs on the processor,
// so the processor-only choice holds whichever way it is set.
class CompiledVoiceActivityRuntime final : public VoiceActivityRuntime {
  public:
    std::shared_ptr<VoiceActivityModel> load(const std::filesystem::path& modelFolder,
                                             const VoiceActivityConfiguration&) override {
        return CompiledVoiceActivityModel::load(modelFolder);
    }
};

} // namespace

std::shared_ptr<VoiceActivityRuntime> VoiceActivityRuntime::system() {
    static const std::shared_ptr<VoiceActivityRuntime> runtime =
        std::make_shared<CompiledVoiceActivityRuntime>();
    return runtime;
}

} // namespace vell
