/*
 * Checks a model file by turning the catalogue entry into a PinnedModelFile; the token overload
 * only wraps its token in a callback and takes the same path.
 */
#include "Cleanup/NativeGrammarModel.hpp"

#include "Base/CancellationError.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/PinnedModelFile.hpp"

namespace vell {

void NativeGrammarModel::verifyFile(const std::filesystem::path& file,
                                    const std::function<void()>& checkCancellation) const {
    // The check below receives a folder and the pinned name, so without this test a neighbouring
    // file could be verified in place of the one passed in.
    if (file.filename() != filename) {
        throw PinnedModelError::invalidFile(filename);
    }
    // A bare file name has an empty parent path, which here means the current directory.
    const std::filesystem::path folder =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const PinnedModelFile pinned{filename, sizeBytes, sha256, std::nullopt};
    pinned.verify(folder, checkCancellation);
}

void NativeGrammarModel::verifyFile(const std::filesystem::path& file, std::stop_token token) const {
    verifyFile(file, [&token] {
        if (token.stop_requested()) {
            throw CancellationError();
        }
    });
}

} // namespace vell
