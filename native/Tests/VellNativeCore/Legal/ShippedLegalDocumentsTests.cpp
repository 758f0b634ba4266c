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
            // No stand-in text may ship: each document is the real one, in a real version.
            EXPECT_EQ(copy.text.find("PLACEHOLDER"), std::string::npos) << copy.document.id;
            EXPECT_EQ(copy.document.version.find("placeholder"), std::string::npos) << copy.document.id;
            EXPECT_EQ(copy.document.effectiveDate.find("Placeholder"), std::string::npos) << copy.document.id;
        }
        EXPECT_EQ(store.copies(kRequiredIDs).size(), kRequiredIDs.size());
    }
}

// What the application folder ships or downloads, each with the licence text the notices promise.
TEST(ShippedLegalDocumentsTest, TheNoticesCarryTheLicenceOfEverythingShippedOrDownloaded) {
    test::TemporaryFolder records;
    const VellLegalStore store(kSourceLegal, records.path());
    const auto text = [&](const char* id) { return store.copies({id}).at(0).text; };
    struct Expectation {
        const char* id;
        std::vector<const char*> phrases;
    };
    const std::vector<Expectation> table = {
        {"third-party-notices",
         {"Copyright (c) 2023-2026 The ggml authors", "Copyright (c) 2023 Gilad S.", "Silero Team",
          "FluidInference/silero-vad-coreml", "OpenBLAS", "Niels Lohmann",
          "GNU LESSER GENERAL PUBLIC LICENSE", "Apache License",
          "Permission is hereby granted, free of charge", "GCC RUNTIME LIBRARY EXCEPTION",
          "GNU GENERAL PUBLIC LICENSE\n                       Version 3"}},
        {"cc-by-4", {"Section 1 -- Definitions.", "Section 8 -- Interpretation."}},
        {"parakeet-v2-notice", {"nvidia/parakeet-tdt-0.6b-v2", "FluidInference/parakeet-tdt-0.6b-v2-coreml"}},
        // The model dialog names the conversion's licence: its text ships.
        {"whisper-notices",
         {"Copyright (c) 2022 OpenAI", "argmaxinc/whisperkit-coreml", "Copyright (c) 2024 argmax, inc."}},
        {"gemma-notice",
         {"Gemma is provided under and subject to the Gemma Terms of Use found at "
          "ai.google.dev/gemma/terms."}},
        // The model's own terms cannot ship here: the notice says so and where to read them.
        {"gemma-terms",
         {"THIS IS NOT THE TEXT OF THE GEMMA TERMS OF USE", "https://ai.google.dev/gemma/terms"}},
        {"gemma-prohibited-use",
         {"THIS IS NOT THE TEXT OF THE GEMMA PROHIBITED USE POLICY",
          "https://ai.google.dev/gemma/prohibited_use_policy"}},
        // The cache folder is among what Quendle stores and what deleting everything deletes.
        {"vell-privacy",
         {"huggingface.co", "$XDG_DATA_HOME/com.vell.app/native", "never leave this computer",
          "$XDG_CACHE_HOME/com.vell.app", "~/.config/com.vell.app and ~/.cache/com.vell.app"}},
    };
    for (const Expectation& row : table) {
        const std::string document = text(row.id);
        for (const char* phrase : row.phrases)
            EXPECT_NE(document.find(phrase), std::string::npos) << row.id << ": " << phrase;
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
