#include "VellPlatform/SpeechRuntime/ParakeetRuntime.hpp"

#include "VellPlatform/SpeechRuntime/SpeechRuntimeError.hpp"

namespace vell {
namespace {

constexpr const char* kNotAvailable = "The Parakeet runtime is not available in this build.";

class UnavailableParakeetRecognizer final : public ParakeetRecognizer {
  public:
    void loadModels(std::shared_ptr<const ParakeetModelSet>) override {
        throw SpeechRuntimeError(kNotAvailable);
    }
    int decoderLayerCount() override { return 0; }
    ParakeetDecodeResult decode(std::span<const float>, double, ParakeetDecoderState&) override {
        throw SpeechRuntimeError(kNotAvailable);
    }
    void cleanUp() noexcept override {}
};

// No runtime for compiled model folders is built in yet: no folder holds a model set it can load.
class UnavailableParakeetRuntime final : public ParakeetRuntime {
  public:
    bool hasModelSet(const std::filesystem::path&, const ParakeetModelVariant&) override { return false; }
    std::shared_ptr<const ParakeetModelSet> loadModelSet(const std::filesystem::path&,
                                                         const ParakeetModelVariant&) override {
        throw SpeechRuntimeError(kNotAvailable);
    }
    std::shared_ptr<ParakeetRecognizer> makeRecognizer() override {
        return std::make_shared<UnavailableParakeetRecognizer>();
    }
    ParakeetDecoderState makeDecoderState(int layerCount) override { return {layerCount, {}}; }
};

} // namespace

std::shared_ptr<ParakeetRuntime> ParakeetRuntime::system() {
    static const std::shared_ptr<ParakeetRuntime> runtime = std::make_shared<UnavailableParakeetRuntime>();
    return runtime;
}

} // namespace vell
