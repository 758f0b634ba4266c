#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vell {

// What a resumable download does with its partial file once the server has answered a
// range request, and when the result counts as complete. No state and no I/O; the caller
// checks the status itself before acting.
namespace ModelDownloadRecovery {

enum class ResumeAction {
    replace, // the answer starts at the first byte: write it from the start
    append,  // the answer continues the partial file exactly: append it
    restart, // a partial answer that does not continue the file: discard and begin again
};

ResumeAction resumeAction(std::int64_t existingBytes, int statusCode,
                          std::optional<std::string_view> contentRange);

// `expectedBytes` is negative when no size is pinned.
bool isComplete(std::int64_t expectedBytes, std::int64_t actualBytes, bool checksumMatches);

} // namespace ModelDownloadRecovery

} // namespace vell
