#include "LegalTestSupport.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Legal/VellLegalStore.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceLegal = fs::path(VELL_TEST_SOURCE_DIR) / ".." / ".." / ".." / "Resources" / "Legal";
const fs::path kBuiltLegal = fs::path(VELL_APP_DIR) / "share" / "Legal";

// Every id the application asks for by name.
const std::vector<std::string> kRequiredIDs = {
    "vell-terms",   "vell-privacy",       "vell-cleanup", "gemma-terms",     "gemma-prohibited-use",
    "gemma-notice", "parakeet-v2-notice", "cc-by-4",      "whisper-notices",
};

TEST(ShippedLegalDocumentsTest, TheManifestVerifiesAgainstTheShippedDocuments) {
    for (const fs::path& folder : {kSourceLegal, kBuiltLegal}) {
        SCOPED_TRACE(folder.string());
        test::TemporaryFolder records;
        const VellLegalStore store(folder, records.path());
        const VellLegalManifest manifest = store.manifest();
        std::vector<std::string> ids;
        for (const VellLegalDocument& document : manifest.documents)
            ids.push_back(document.id);
        // Every listed document is usable, not only the ones asked for by name.
        const auto copies = store.copies(ids);
        ASSERT_EQ(copies.size(), ids.size());
        for (const VellLegalCopy& copy : copies) {
            EXPECT_EQ(copy.document.sha256, test::sha256Hex(copy.text));
            // Placeholders until release data replaces them, and marked so.
            EXPECT_EQ(copy.text.rfind("PLACEHOLDER", 0), 0u) << copy.document.id;
        }
        EXPECT_FALSE(manifest.releaseApproved);
        EXPECT_EQ(store.copies(kRequiredIDs).size(), kRequiredIDs.size());
    }
}

TEST(ShippedLegalDocumentsTest, TheBuildCopiesTheSameDocumentsIntoTheApplicationFolder) {
    for (const auto& entry : fs::directory_iterator(kSourceLegal)) {
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(test::readFile(kBuiltLegal / entry.path().filename()), test::readFile(entry.path()));
    }
    EXPECT_EQ(ApplicationFolder::shareDirectory(fs::path(VELL_APP_DIR) / "bin" / "VellNative"),
              fs::path(VELL_APP_DIR) / "share");
}

} // namespace
} // namespace vell
