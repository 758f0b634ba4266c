#pragma once

#include "Speech/SpeechModelProfile.hpp"
#include "Speech/SpeechQuality.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The fixed list of speech profiles, the default choice and the translation of older profile
// identifiers that a stored settings file may still hold.
struct SpeechQualityCatalog {
    static constexpr std::string_view bestQualityProfileID = "parakeet-tdt-0.6b-v2";
    static constexpr std::string_view balancedProfileID = "whisper-large-v3-turbo";
    static constexpr std::string_view fastProfileID = "whisper-small";

    // Model hub repositories and pinned revisions of the converted model files; the model
    // catalogs download from these same repositories (see ModelHubConfiguration).
    static std::string parakeetArtifactRepository();
    static constexpr std::string_view parakeetArtifactRevision = "ee09c569f73759e6d44c9bd16766f477b2b36d39";
    static std::string whisperArtifactRepository();
    static constexpr std::string_view whisperArtifactRevision = "0f63a7800b00dd0226abd051b906c246e1907482";

    // Best Quality, Balanced, Fast, in that order.
    static const std::vector<SpeechModelProfile>& profiles();
    // Exact, case-sensitive match on id.
    static std::optional<SpeechModelProfile> profile(std::string_view id);
    static const SpeechModelProfile& defaultProfile();
    // Maps an identifier, perhaps written by an older release, to a current one.
    static std::optional<std::string> canonicalProfileID(std::string_view id);

    static const SpeechQuality& live();
    static const std::vector<SpeechQuality>& all();
};

} // namespace vell
