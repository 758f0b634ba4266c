/*
 * Pins the fixed catalogue of speech models: three profiles with their display texts and pinned
 * artifacts, and the one live quality. Profiles are found by exact id, while canonicalProfileID
 * also accepts a few alias ids and turns them into a current one. The default profile is the first
 * in the list, so both the order and the flags matter.
 */
#include "Speech/SpeechQualityCatalog.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

TEST(SpeechQualityCatalog, ProfilesAreTheThreeRowsInOrderWithTheirDisplayTexts) {
    const auto& profiles = SpeechQualityCatalog::profiles();
    // Fatal on a mismatch, because the lines below index the list directly.
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles[0].id, "parakeet-tdt-0.6b-v2");
    EXPECT_EQ(profiles[0].title, "Best Quality");
    EXPECT_EQ(profiles[0].detail, "For accurate English dictation.");
    // The two escaped bytes are the UTF-8 form of a middle dot.
    EXPECT_EQ(profiles[0].languageSummary, "English \xC2\xB7 very fast");
    EXPECT_EQ(profiles[0].runtimeModelID, "nvidia/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(profiles[1].id, "whisper-large-v3-turbo");
    EXPECT_EQ(profiles[1].title, "Balanced");
    EXPECT_EQ(profiles[1].languageSummary, "English \xC2\xB7 medium-fast");
    EXPECT_EQ(profiles[1].runtimeModelID, "openai/whisper-large-v3-turbo");
    EXPECT_EQ(profiles[2].id, "whisper-small");
    EXPECT_EQ(profiles[2].title, "Fast");
    EXPECT_EQ(profiles[2].detail, "For quick English notes.");
    EXPECT_EQ(profiles[2].languageSummary, "English \xC2\xB7 fast");
    EXPECT_TRUE(profiles[0].isDefault);
    EXPECT_FALSE(profiles[1].isDefault);
    EXPECT_FALSE(profiles[2].isDefault);
}

TEST(SpeechQualityCatalog, ArtifactRevisionsNameARepositoryAndThePinnedRevision) {
    const auto& profiles = SpeechQualityCatalog::profiles();
    const std::string parakeet = profiles[0].artifactRevision;
    // The search starts at the slash, so the repository name and revision are fixed while the
    // owner before them is left open.
    EXPECT_NE(parakeet.find("/parakeet-tdt-0.6b-v2-coreml@ee09c569f73759e6d44c9bd16766f477b2b36d39"),
              std::string::npos);
    // 41 is the "@" plus a revision of 40 characters, so nothing may follow the revision.
    EXPECT_EQ(parakeet.size() - parakeet.find('@'), 41u);
    // The second and third profiles share one repository and revision, so their pins have to
    // change together.
    EXPECT_EQ(profiles[1].artifactRevision, profiles[2].artifactRevision);
    EXPECT_TRUE(profiles[1].artifactRevision.ends_with("@0f63a7800b00dd0226abd051b906c246e1907482"));
}

TEST(SpeechQualityCatalog, ProfileLookupIsExact) {
    EXPECT_EQ(SpeechQualityCatalog::profile("whisper-small")->title, "Fast");
    // "live" is an alias and not a profile id, so this lookup does not find it, although
    // canonicalProfileID maps it to the first profile.
    EXPECT_EQ(SpeechQualityCatalog::profile("live"), std::nullopt);
    EXPECT_EQ(SpeechQualityCatalog::profile("Whisper-Small"), std::nullopt);
    EXPECT_EQ(SpeechQualityCatalog::profile(""), std::nullopt);
}

TEST(SpeechQualityCatalog, DefaultProfileIsBestQuality) {
    EXPECT_EQ(SpeechQualityCatalog::defaultProfile().id, "parakeet-tdt-0.6b-v2");
    EXPECT_TRUE(SpeechQualityCatalog::defaultProfile().isDefault);
    // Compares the whole profile, not just the id, so the default must match the first row in
    // every compared field.
    EXPECT_EQ(SpeechQualityCatalog::defaultProfile(), SpeechQualityCatalog::profiles()[0]);
}

TEST(SpeechQualityCatalog, CanonicalProfileIDMapsAliasesAndKnownIDsOnly) {
    // Aliases, including the older-looking "live" and the id ending in "v3", lead to the first
    // profile, and a known id maps to itself. Matching is exact: other letter case, a leading
    // space or a mere prefix such as "whisper-large-v3" gives nothing, not the default.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"live", "parakeet-tdt-0.6b-v2"},
        {"native-high", "parakeet-tdt-0.6b-v2"},
        {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v2"},
        {"parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2"},
        {"whisper-small", "whisper-small"},
        {"whisper-large-v3-turbo", "whisper-large-v3-turbo"},
        {"WHISPER-SMALL", std::nullopt},
        {"Live", std::nullopt},
        {" live", std::nullopt},
        {"", std::nullopt},
        {"whisper-large-v3", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(SpeechQualityCatalog::canonicalProfileID(input), expected) << '"' << input << '"';
    }
}

TEST(SpeechQualityCatalog, LiveIsTheOnlyQuality) {
    // The quality is a separate type from the profiles. Its id is the same text that
    // canonicalProfileID accepts as an alias, so renaming one affects how the two fit together.
    const SpeechQuality& live = SpeechQualityCatalog::live();
    EXPECT_EQ(live.id, "live");
    EXPECT_EQ(live.title, "Live, high quality");
    EXPECT_EQ(live.detail, "Shows words as you speak and produces a final result when you finish.");
    EXPECT_EQ(live.estimatedDownloadBytes, 485'000'000);
    EXPECT_EQ(live.runtimeIdentifier, "vell-live-coreml-v1");
    // Fatal, so the first element is not read from an empty list.
    ASSERT_EQ(SpeechQualityCatalog::all().size(), 1u);
    EXPECT_EQ(SpeechQualityCatalog::all()[0], live);
}

} // namespace
} // namespace vell
