#pragma once

#include <string>

namespace vell {

// One speech profile the user can choose, bound to one published model at a pinned revision.
struct SpeechModelProfile {
    std::string id;
    std::string title;
    std::string detail;
    std::string languageSummary;
    std::string runtimeModelID;
    // Model hub repository of the converted files, "@", then the pinned 40-digit revision.
    std::string artifactRevision;
    bool isDefault = false;

    friend bool operator==(const SpeechModelProfile&, const SpeechModelProfile&) = default;
};

} // namespace vell
