/*
 * Checks the pinned model catalogs as plain data, with nothing downloaded. Two helpers add up the
 * sizes and test the form of each entry, and the tests compare list lengths, totals, chosen
 * entries and download addresses with literal values. A change to a catalog therefore has to be
 * repeated here on purpose. The last two tests turn to behaviour: looking up unknown Whisper
 * identifiers, and verifying folders whose files are missing or wrong.
 */
#include "ModelTestSupport.hpp"
#include "Base/ModelHubConfiguration.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/PinnedParakeetV2.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "Models/PinnedWhisper.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace vell {
namespace {

namespace fs = std::filesystem;
constexpr ModelHubConfiguration hub = ModelHubConfiguration::builtIn();

// The 64-bit start value fixes the type of the running total. With a plain 0, std::accumulate
// would narrow each partial sum to int.
std::int64_t sumOfSizes(const std::vector<PinnedModelFile>& files) {
    return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                           [](std::int64_t sum, const PinnedModelFile& file) { return sum + file.size; });
}

// Uses expectations that do not abort, so one bad entry does not hide the next; the trace adds the
// entry's path to a failure.
void expectWellFormed(const std::vector<PinnedModelFile>& files) {
    const test::TemporaryFolder root;
    std::set<std::string> paths;
    for (const PinnedModelFile& file : files) {
        SCOPED_TRACE(file.path);
        EXPECT_EQ(file.sha256.size(), 64u);
        // Lower case is required because verification compares digests as text: an upper-case
        // digest of the right bytes fails.
        EXPECT_EQ(file.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_GE(file.size, 1);
        // The root is an empty folder, so a destination must resolve before the file or its parent
        // folders exist.
        EXPECT_NO_THROW(file.destination(root.path()));
        // insert() returns false in `second` for a path already seen; two such entries would claim
        // the same file on disk.
        EXPECT_TRUE(paths.insert(file.path).second) << "duplicate path";
    }
}

TEST(PinnedCatalogs, HoldTheReviewedFileListsAndTotals) {
    const auto& parakeet = PinnedParakeetV2::files();
    // Fatal on purpose: the fixed indexes below, up to 20, would read past the end of a shorter
    // list.
    ASSERT_EQ(parakeet.size(), 22u);
    EXPECT_EQ(sumOfSizes(parakeet), PinnedParakeetV2::totalBytes);
    // The constant is checked against both the list and a literal, so changing list and constant
    // together still fails here.
    EXPECT_EQ(PinnedParakeetV2::totalBytes, 464'413'250);
    EXPECT_EQ(parakeet[9].path, "Encoder.mlmodelc/weights/weight.bin");
    EXPECT_EQ(parakeet[9].size, 445'187'200);
    EXPECT_EQ(parakeet[20].path, "config.json");
    EXPECT_EQ(parakeet[20].sha256, "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356");
    // These entries carry no address of their own, so an install has to be given baseURL() for
    // them.
    for (const auto& file : parakeet)
        EXPECT_FALSE(file.downloadURL.has_value());
    expectWellFormed(parakeet);

    const auto& detector = PinnedSpeechDetector::files();
    ASSERT_EQ(detector.size(), 5u);
    EXPECT_EQ(sumOfSizes(detector), 1'063'425);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: 0 means the path lies under the model's folder.
    for (const auto& file : detector)
        EXPECT_EQ(file.path.rfind(std::string(PinnedSpeechDetector::modelName) + "/", 0), 0u) << file.path;
    expectWellFormed(detector);

    ASSERT_EQ(PinnedWhisper::packs().size(), 2u);
    EXPECT_EQ(sumOfSizes(PinnedWhisper::files("whisper-small")), 489'248'346);
    EXPECT_EQ(sumOfSizes(PinnedWhisper::files("whisper-large-v3-turbo")), 1'628'930'115);
    for (const auto& [profile, files] : PinnedWhisper::packs()) {
        SCOPED_TRACE(profile);
        // Indexes 17 to 19 are the last three of 20 entries. The address test also relies on these
        // positions.
        ASSERT_EQ(files.size(), 20u);
        EXPECT_EQ(files[17].path, "config.json");
        EXPECT_EQ(files[18].path, "tokenizer.json");
        EXPECT_EQ(files[19].path, "tokenizer_config.json");
        expectWellFormed(files);
    }
}

TEST(PinnedCatalogs, BuildDownloadAddressesFromTheHubConfiguration) {
    // Host and account come from the configuration while the revisions are literals, so moving the
    // hub needs no edit here but pinning another revision does.
    const std::string host = "https://" + std::string(hub.hubHost) + "/";
    EXPECT_EQ(PinnedParakeetV2::baseURL(), host + std::string(hub.parakeetAccount) +
                                               "/parakeet-tdt-0.6b-v2-coreml/resolve/"
                                               "ee09c569f73759e6d44c9bd16766f477b2b36d39");

    const auto& small = PinnedWhisper::files("whisper-small");
    EXPECT_EQ(small[0].downloadURL,
              host + std::string(hub.whisperRepository) +
                  "/resolve/0f63a7800b00dd0226abd051b906c246e1907482/openai_whisper-small/"
                  "AudioEncoder.mlmodelc/analytics/coremldata.bin");
    // Entry 17 comes from a different repository and revision than entry 0 of the same pack, so
    // one base address could not serve the whole list.
    EXPECT_EQ(small[17].downloadURL,
              host + "openai/whisper-small/resolve/973afd24965f72e36ca33b3055d56a652f456b4d/config.json");

    const auto& turbo = PinnedWhisper::files("whisper-large-v3-turbo");
    EXPECT_EQ(turbo[5].downloadURL,
              host + std::string(hub.whisperRepository) +
                  "/resolve/0f63a7800b00dd0226abd051b906c246e1907482/"
                  "openai_whisper-large-v3-v20240930_turbo/AudioEncoder.mlmodelc/weights/"
                  "weight.bin");
    EXPECT_EQ(turbo[19].downloadURL, host + "openai/whisper-large-v3/resolve/"
                                            "06f233fe06e710322aca913c1bc4249a0d71fce1/tokenizer_config.json");
}

TEST(PinnedCatalogs, WhisperPacksAreLookedUpByExactIdentifier) {
    // The last two differ from a real identifier only in case or by a trailing space, so the
    // lookup must neither fold case nor trim.
    for (const std::string id : {"parakeet-tdt-0.6b-v2", "", "WHISPER-SMALL", "whisper-small "}) {
        SCOPED_TRACE(id);
        try {
            PinnedWhisper::files(id);
            FAIL() << "found a pack";
        } catch (const PinnedModelError& error) {
            EXPECT_EQ(error.errorCase(), PinnedModelErrorCase::invalidResponse);
        }
    }
}

TEST(PinnedCatalogs, VerifyStopsAtTheFirstFailingFileInCatalogOrder) {
    const test::TemporaryFolder root;
    // Nothing installed: the first entry's no-such-file error, not invalidFile.
    try {
        PinnedParakeetV2::verify(root.path());
        FAIL();
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        // Several files can share this name; the check covers only the last path component.
        EXPECT_EQ(error.path1().filename(), "coremldata.bin");
    }
    // A wrong first file ends the check with its path, before the missing later files.
    test::writeFile(root / "Decoder.mlmodelc/analytics/coremldata.bin", std::string(243, 'x'));
    try {
        PinnedParakeetV2::verify(root.path());
        FAIL();
    } catch (const PinnedModelError& error) {
        EXPECT_EQ(error.path(), "Decoder.mlmodelc/analytics/coremldata.bin");
    }
    test::writeFile(root / PinnedSpeechDetector::files()[0].path, "short");
    try {
        PinnedSpeechDetector::verify(root.path());
        FAIL();
    } catch (const PinnedModelError& error) {
        // The error carries the path relative to the root, as the catalog spells it, not the full
        // path on disk.
        EXPECT_EQ(error.path(), PinnedSpeechDetector::files()[0].path);
    }
    EXPECT_THROW(PinnedWhisper::verify("whisper-medium", root.path()), PinnedModelError);
}

} // namespace
} // namespace vell
