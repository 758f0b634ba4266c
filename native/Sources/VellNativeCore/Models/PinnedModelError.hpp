#pragma once

#include "Base/VellError.hpp"

#include <string>

namespace vell {

enum class PinnedModelErrorCase { invalidFile, invalidResponse, transferTooLarge };

// Failures of model-file checks and model downloads. The sentence never names the file;
// path() is there for callers that inspect the error.
class PinnedModelError : public CaseError<PinnedModelError, PinnedModelErrorCase> {
  public:
    static PinnedModelError invalidFile(std::string path) {
        return PinnedModelError(PinnedModelErrorCase::invalidFile,
                                "The speech model files do not match the reviewed version. Remove and "
                                "download this speech quality again in Settings.",
                                std::move(path));
    }
    static PinnedModelError invalidResponse() {
        return PinnedModelError(PinnedModelErrorCase::invalidResponse,
                                "The model download could not be completed. Please try again.", {});
    }
    static PinnedModelError transferTooLarge() {
        return PinnedModelError(PinnedModelErrorCase::transferTooLarge,
                                "The speech model server sent more data than expected. Please try "
                                "downloading this speech quality again.",
                                {});
    }

    // The file's relative path for invalidFile, empty otherwise.
    const std::string& path() const noexcept { return path_; }

  private:
    PinnedModelError(PinnedModelErrorCase c, const std::string& message, std::string path)
        : CaseError(c, message), path_(std::move(path)) {}

    std::string path_;
};

} // namespace vell
