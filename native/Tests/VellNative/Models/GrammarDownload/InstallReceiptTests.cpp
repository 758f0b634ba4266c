/*
 * Checks when a downloaded grammar model counts as installed, how far a partial download has come
 * and which address it is fetched from. The receipt tests write a model file and a JSON receipt
 * beside it into a temporary folder, then compare the verdict of hasInstallationReceipt. The last
 * test passes no path, so the lookup goes through the data folder named by XDG_DATA_HOME, which
 * has to be set before the process first asks for its model folders. The other tests cover the
 * progress share and the URL with its error texts.
 */
#include "Models/GrammarModelDownload.hpp"

#include "GrammarDownloadFixture.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

using namespace vell::test;
using GrammarModelDownload::InstallReceipt;

// Key order in the JSON is free, but values must match in type and case. Two rows together pin the
// size rule: 4096 different bytes still pass, while the right bytes less the first, 4095 of them,
// fail.
TEST(GrammarInstallReceipt, TheCheckComparesEveryFieldExactlyAndThenOnlyTheFileSize) {
    TemporaryFolder folder;
    const std::string bytes = generatedBytes(4096, 2);
    const NativeGrammarModel model = generatedGrammarModel(bytes);
    const fs::path file = folder / "model" / model.filename;
    const fs::path receipt = InstallReceipt::location(file);
    EXPECT_EQ(receipt, folder / "model" / (model.filename + ".receipt.json"));

    std::string upperDigest = model.sha256;
    // toupper is undefined for negative values, hence the detour through unsigned char.
    for (auto& c : upperDigest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string size = std::to_string(bytes.size());
    const std::string revision = "\"revision\":\"" + model.revision + "\"";
    const std::string filename = "\"filename\":\"" + model.filename + "\"";
    const std::string digest = "\"sha256\":\"" + model.sha256 + "\"";
    struct Row {
        const char* name;
        std::string receipt; // empty: no receipt file
        std::string content;
        bool valid;
    };
    const std::vector<Row> rows{
        {"as written",
         InstallReceipt{model.revision, model.filename, model.sizeBytes, model.sha256}.encoded(), bytes,
         true},
        {"keys in another order", "{" + digest + ",\"size\":" + size + "," + filename + "," + revision + "}",
         bytes, true},
        {"same size, other bytes: never hashed",
         "{" + revision + "," + filename + ",\"size\":" + size + "," + digest + "}", generatedBytes(4096, 3),
         true},
        {"no receipt", "", bytes, false},
        {"digest in upper case",
         "{" + revision + "," + filename + ",\"size\":" + size + ",\"sha256\":\"" + upperDigest + "\"}",
         bytes, false},
        {"another revision",
         "{\"revision\":\"" + std::string(40, 'f') + "\"," + filename + ",\"size\":" + size + "," + digest +
             "}",
         bytes, false},
        {"another filename",
         "{" + revision + ",\"filename\":\"other.gguf\",\"size\":" + size + "," + digest + "}", bytes, false},
        {"a missing key", "{" + revision + "," + filename + "," + digest + "}", bytes, false},
        {"size as text", "{" + revision + "," + filename + ",\"size\":\"" + size + "\"," + digest + "}",
         bytes, false},
        {"malformed", "{" + revision + ",", bytes, false},
        {"the file has another size",
         "{" + revision + "," + filename + ",\"size\":" + size + "," + digest + "}", bytes.substr(1), false},
        {"the file is missing", "{" + revision + "," + filename + ",\"size\":" + size + "," + digest + "}",
         "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share one path, so what the previous row wrote must go first. Otherwise the "no
        // receipt" row would find the receipt of the row before it. Empty content or an empty
        // receipt means that the file is not created at all.
        fs::remove_all(folder / "model");
        fs::create_directories(folder / "model");
        if (!row.content.empty()) writeFile(file, row.content);
        if (!row.receipt.empty()) writeFile(receipt, row.receipt);
        EXPECT_EQ(GrammarModelDownload::hasInstallationReceipt(model, file), row.valid);
    }
}

// The share is the size of the .part file over the model size: 250 of 1000 bytes give 0.25. A
// complete or oversized partial file, 1000 or 1500 bytes, still reports 0.99, and a missing one
// reports 0.0.
TEST(GrammarInstallReceipt, PartialProgressIsTheHeldShareCappedBelowOne) {
    TemporaryFolder folder;
    const NativeGrammarModel model = generatedGrammarModel(generatedBytes(1000, 1));
    const fs::path partial = folder / (model.filename + ".part");
    EXPECT_EQ(GrammarModelDownload::detail::partialProgress(folder.path(), model), 0.0);
    writeFile(partial, std::string(250, 'x'));
    EXPECT_DOUBLE_EQ(GrammarModelDownload::detail::partialProgress(folder.path(), model), 0.25);
    writeFile(partial, std::string(1000, 'x'));
    EXPECT_DOUBLE_EQ(GrammarModelDownload::detail::partialProgress(folder.path(), model), 0.99);
    writeFile(partial, std::string(1500, 'x'));
    EXPECT_DOUBLE_EQ(GrammarModelDownload::detail::partialProgress(folder.path(), model), 0.99);
}

TEST(GrammarDownloadAddress, TheHubPathCarriesRepositoryRevisionAndTheEncodedFileName) {
    NativeGrammarModel model = generatedGrammarModel("x");
    // Spaces become %20 and ü becomes its two UTF-8 bytes, %C3%BC, while the parentheses and the
    // plus sign stay as they are.
    model.filename = "gemma 2 (q4)+ü.gguf";
    EXPECT_EQ(GrammarModelDownload::resolveURL(model), "https://" + kHub +
                                                           "/vell-test/cleanup-GGUF/resolve/" +
                                                           model.revision + "/gemma%202%20(q4)+%C3%BC.gguf");

    // The revision goes into the path too, but its spaces are refused with invalidURL instead of
    // being encoded.
    model.revision = "not a revision";
    try {
        GrammarModelDownload::resolveURL(model);
        ADD_FAILURE() << "an address with spaces was formed";
    } catch (const GrammarModelDownload::DownloadError& error) {
        EXPECT_EQ(error.errorCase(), GrammarModelDownload::DownloadErrorCase::invalidURL);
        EXPECT_STREQ(error.what(), "This writing-model download URL is invalid.");
    }
    EXPECT_STREQ(GrammarModelDownload::DownloadError::invalidResponse(404).what(),
                 "Quendle received an unavailable writing-model download response (HTTP 404).");
}

// The only test here that reads the user's grammar folder, so it decides where that folder is.
TEST(GrammarInstallReceipt, WithoutAFileTheInstalledModelOfTheGrammarFolderIsChecked) {
    TemporaryFolder folder;
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    const std::string bytes = generatedBytes(2048, 4);
    const NativeGrammarModel model = generatedGrammarModel(bytes);
    const fs::path grammar = folder / "com.vell.app" / "native" / "models" / "grammar";
    // The versioned place is a subfolder named id-revision; the flat place is the grammar folder
    // itself.
    const fs::path versioned = grammar / (model.id + "-" + model.revision) / model.filename;
    const InstallReceipt receipt{model.revision, model.filename, model.sizeBytes, model.sha256};

    writeFile(grammar / model.filename, bytes);
    writeFile(InstallReceipt::location(grammar / model.filename), receipt.encoded());
    EXPECT_TRUE(GrammarModelDownload::hasInstallationReceipt(model)) << "the flat file";
    // The flat file and its receipt are still valid here, yet the answer turns false: once the
    // versioned file exists it alone is judged, with no falling back.
    writeFile(versioned, bytes);
    EXPECT_FALSE(GrammarModelDownload::hasInstallationReceipt(model)) << "the versioned file comes first";
    writeFile(InstallReceipt::location(versioned), receipt.encoded());
    EXPECT_TRUE(GrammarModelDownload::hasInstallationReceipt(model));

    // The partial file lies directly in the grammar folder, not in the versioned one. 512 of 2048
    // bytes give 0.25.
    writeFile(grammar / (model.filename + ".part"), bytes.substr(0, 512));
    EXPECT_DOUBLE_EQ(GrammarModelDownload::partialProgress(model), 0.25);
}

} // namespace
} // namespace vell
