/*
 * Holds the size and digest table of the voice-activity model and checks a folder against it,
 * stopping at the first file that fails.
 */
#include "Models/PinnedSpeechDetector.hpp"

namespace vell::PinnedSpeechDetector {

const std::vector<PinnedModelFile>& files() {
    // Paths start with the modelName folder, so the root given to verify is the folder that
    // contains it. Renaming the model means changing the constant and these rows together; the
    // byte total in the header follows from the sizes.
    static const std::vector<PinnedModelFile> list{
        {"silero-vad-unified-256ms-v6.2.1.mlmodelc/analytics/coremldata.bin", 243,
         "8067594eb3126ab8318af507f0c00cabfed40d5fedb8a0ee5075dd02e903d909"},
        {"silero-vad-unified-256ms-v6.2.1.mlmodelc/coremldata.bin", 625,
         "7db35a4fd995222a7fb0129713473b15d1462572ab4a2e5e4d56bcaad9e40f41"},
        {"silero-vad-unified-256ms-v6.2.1.mlmodelc/metadata.json", 3335,
         "2740be542c611e1ba358e1849b4e265c65cdf0b17192767e1e5de86a31ac94d6"},
        {"silero-vad-unified-256ms-v6.2.1.mlmodelc/model.mil", 176918,
         "c6a9d1bf22d413265da0a07a1d14151c3ea2fad296b3aa5859275b33ef1c3270"},
        {"silero-vad-unified-256ms-v6.2.1.mlmodelc/weights/weight.bin", 882304,
         "53ecc8b5081146140ab654c89109cf001f2183abddd7a2411c5081feeffff063"},
    };
    return list;
}

void verify(const std::filesystem::path& root, std::stop_token token) {
    // Cancellation surfaces as CancellationError from whichever file is being checked.
    for (const PinnedModelFile& file : files())
        file.verify(root, token);
}

} // namespace vell::PinnedSpeechDetector
