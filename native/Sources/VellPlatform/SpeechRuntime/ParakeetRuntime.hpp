#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vell {

// Which build of the Parakeet TDT models a folder must hold.
struct ParakeetModelVariant {
    int modelVersion = 2;
    bool eightBitEncoder = true;

    friend bool operator==(const ParakeetModelVariant&, const ParakeetModelVariant&) = default;
};

// The loaded models of one installed Parakeet folder (preprocessor, encoder, decoder, joint
// decision and vocabulary). Read-only once loaded: any number of runtime recognizers share one.
class ParakeetModelSet {
  public:
    virtual ~ParakeetModelSet() = default;
};

// The decoder's recurrent state, created empty for a layer count and updated in place by each
// decode. Its content is the runtime's own.
struct ParakeetDecoderState {
    int layerCount = 0;
    std::vector<float> values;

    friend bool operator==(const ParakeetDecoderState&, const ParakeetDecoderState&) = default;
};

// One sub-word token of a decode: its text as the vocabulary spells it (a leading U+2581 marks
// the start of a word), its start and end in seconds from the start of the decoded samples, and
// its confidence.
struct ParakeetTokenTiming {
    std::string token;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    friend bool operator==(const ParakeetTokenTiming&, const ParakeetTokenTiming&) = default;
};

struct ParakeetDecodeResult {
    std::string text;
    float confidence = 0;
    std::optional<std::vector<ParakeetTokenTiming>> tokenTimings;
};

// A runtime recognizer: created idle, given a model set, then decodes audio. Not safe for
// concurrent use; after cleanUp() it is not used again.
class ParakeetRecognizer {
  public:
    virtual ~ParakeetRecognizer() = default;

    // Throws when the model set cannot be made ready for this recognizer.
    virtual void loadModels(std::shared_ptr<const ParakeetModelSet> models) = 0;
    virtual int decoderLayerCount() = 0;
    // Mono float samples at `sampleRate` (the live path passes 16 kHz), no language hint. The
    // state is updated in place. Throws on a failure of the models.
    virtual ParakeetDecodeResult decode(std::span<const float> samples, double sampleRate,
                                        ParakeetDecoderState& state) = 0;
    // Releases the recognizer's resources. Never throws.
    virtual void cleanUp() noexcept = 0;
};

// The Parakeet runtime: finds and loads model sets, and makes recognizers and decoder states.
class ParakeetRuntime {
  public:
    virtual ~ParakeetRuntime() = default;

    // True only when `folder` holds a model set of the variant that this runtime can load.
    virtual bool hasModelSet(const std::filesystem::path& folder, const ParakeetModelVariant& variant) = 0;
    // Default compute units, no progress reports. Throws on any failure.
    virtual std::shared_ptr<const ParakeetModelSet> loadModelSet(const std::filesystem::path& folder,
                                                                 const ParakeetModelVariant& variant) = 0;
    // An idle recognizer with the default recognition configuration and no models.
    virtual std::shared_ptr<ParakeetRecognizer> makeRecognizer() = 0;
    virtual ParakeetDecoderState makeDecoderState(int layerCount) = 0;

    // The runtime of this build: the compiled programs of an installed folder run on the CPU.
    static std::shared_ptr<ParakeetRuntime> system();
};

} // namespace vell
