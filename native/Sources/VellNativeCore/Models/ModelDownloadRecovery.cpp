#include "Models/ModelDownloadRecovery.hpp"

#include <string>

namespace vell::ModelDownloadRecovery {

ResumeAction resumeAction(std::int64_t existingBytes, int statusCode,
                          std::optional<std::string_view> contentRange) {
    if (existingBytes < 1 || statusCode != 206) return ResumeAction::replace;
    const std::string prefix = "bytes " + std::to_string(existingBytes) + "-";
    if (contentRange && contentRange->size() >= prefix.size()) {
        bool matches = true;
        for (std::size_t i = 0; i < prefix.size() && matches; ++i) {
            const char c = (*contentRange)[i];
            matches = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == prefix[i];
        }
        if (matches) return ResumeAction::append;
    }
    return ResumeAction::restart;
}

bool isComplete(std::int64_t expectedBytes, std::int64_t actualBytes, bool checksumMatches) {
    return checksumMatches && (expectedBytes < 0 || expectedBytes == actualBytes);
}

} // namespace vell::ModelDownloadRecovery
