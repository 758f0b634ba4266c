#pragma once

#include <cstdint>
#include <string>

namespace vell {

struct SpeechQuality {
    std::string id;
    std::string title;
    std::string detail;
    std::int64_t estimatedDownloadBytes = 0;
    std::string runtimeIdentifier;

    friend bool operator==(const SpeechQuality&, const SpeechQuality&) = default;
};

} // namespace vell
