#include "Speech/SpeechQualityCatalog.hpp"

#include "Base/ModelHubConfiguration.hpp"

#include <algorithm>
#include <array>

namespace vell {
namespace {

std::string artifact(std::string_view repository, std::string_view revision) {
    return std::string(repository) + "@" + std::string(revision);
}

} // namespace

std::string SpeechQualityCatalog::parakeetArtifactRepository() {
    return std::string(ModelHubConfiguration::builtIn().parakeetAccount) + "/parakeet-tdt-0.6b-v2-coreml";
}

std::string SpeechQualityCatalog::whisperArtifactRepository() {
    return std::string(ModelHubConfiguration::builtIn().whisperRepository);
}

const std::vector<SpeechModelProfile>& SpeechQualityCatalog::profiles() {
    static const std::vector<SpeechModelProfile> rows{
        {std::string(bestQualityProfileID), "Best Quality", "For accurate English dictation.",
         "English \u00B7 very fast", "nvidia/parakeet-tdt-0.6b-v2",
         artifact(parakeetArtifactRepository(), parakeetArtifactRevision), true},
        {std::string(balancedProfileID), "Balanced", "For everyday English dictation.",
         "English \u00B7 medium-fast", "openai/whisper-large-v3-turbo",
         artifact(whisperArtifactRepository(), whisperArtifactRevision), false},
        {std::string(fastProfileID), "Fast", "For quick English notes.", "English \u00B7 fast",
         "openai/whisper-small", artifact(whisperArtifactRepository(), whisperArtifactRevision), false},
    };
    return rows;
}

std::optional<SpeechModelProfile> SpeechQualityCatalog::profile(std::string_view id) {
    const auto& rows = profiles();
    const auto it =
        std::find_if(rows.begin(), rows.end(), [&](const SpeechModelProfile& p) { return p.id == id; });
    if (it == rows.end()) return std::nullopt;
    return *it;
}

const SpeechModelProfile& SpeechQualityCatalog::defaultProfile() {
    static const SpeechModelProfile chosen = [] {
        const auto& rows = profiles();
        const auto it =
            std::find_if(rows.begin(), rows.end(), [](const SpeechModelProfile& p) { return p.isDefault; });
        if (it != rows.end()) return *it;
        SpeechModelProfile first = rows.front();
        first.isDefault = true;
        return first;
    }();
    return chosen;
}

std::optional<std::string> SpeechQualityCatalog::canonicalProfileID(std::string_view id) {
    static constexpr std::array<std::string_view, 3> bestQualityAliases{"live", "native-high",
                                                                        "parakeet-tdt-0.6b-v3"};
    if (std::find(bestQualityAliases.begin(), bestQualityAliases.end(), id) != bestQualityAliases.end()) {
        return std::string(bestQualityProfileID);
    }
    if (const auto found = profile(id)) return found->id;
    return std::nullopt;
}

const SpeechQuality& SpeechQualityCatalog::live() {
    static const SpeechQuality value{"live", "Live, high quality",
                                     "Shows words as you speak and produces a final result when you finish.",
                                     485'000'000, "vell-live-coreml-v1"};
    return value;
}

const std::vector<SpeechQuality>& SpeechQualityCatalog::all() {
    static const std::vector<SpeechQuality> list{live()};
    return list;
}

} // namespace vell
