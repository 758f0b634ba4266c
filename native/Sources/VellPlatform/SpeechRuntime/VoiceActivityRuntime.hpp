#pragma once

#include "VellPlatform/SpeechRuntime/VoiceActivityModel.hpp"

#include <filesystem>
#include <memory>

namespace vell {

// How a voice-activity model is loaded. The threshold is the caller's decision boundary, passed
// for models that segment on their own; the probability per chunk is what callers rely on.
struct VoiceActivityConfiguration {
    float threshold = 0.5f;
    // Run on the processor only, never on an accelerator.
    bool cpuOnly = true;
    bool debugOutput = false;
};

// Loads voice-activity models from their compiled model folders.
class VoiceActivityRuntime {
  public:
    virtual ~VoiceActivityRuntime() = default;

    // Loads the model in `modelFolder`. Throws (SpeechRuntimeError or the file system's error)
    // when the folder holds no model this runtime can run.
    virtual std::shared_ptr<VoiceActivityModel> load(const std::filesystem::path& modelFolder,
                                                     const VoiceActivityConfiguration& configuration) = 0;

    // The runtime of this build: compiled detector programs run on the CPU
    // (CompiledVoiceActivityModel).
    static std::shared_ptr<VoiceActivityRuntime> system();
};

} // namespace vell
