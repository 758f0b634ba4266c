/*
 * Checks the folders in which model files are looked for and the choice between two places for the
 * writing model. The first test points XDG_DATA_HOME at a temporary folder before its first call,
 * since the answer is computed once and then kept. The second passes its folder in directly, so it
 * does not depend on that kept answer.
 */
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Models/NativeModelLocation.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

using namespace vell::test;

// Each test runs in its own process, so the first call below is the one that computes the folders.
TEST(NativeModelLocation, FoldersLieUnderTheDataFolderAndAreComputedOnce) {
    TemporaryFolder folder;
    std::optional<ScopedEnvironment> environment(
        std::in_place,
        std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", folder.path().string()}});
    const fs::path root = folder.path() / "com.vell.app" / "native" / "models";
    EXPECT_EQ(NativeModelLocation::root(), root);
    EXPECT_EQ(NativeModelLocation::bestQualityDirectory(), root / "parakeet-tdt-0.6b-v2");
    EXPECT_EQ(NativeModelLocation::whisperDirectory(), root / "whisper");
    EXPECT_EQ(NativeModelLocation::grammarDirectory(), root / "grammar");
    EXPECT_FALSE(fs::exists(root)) << "nothing is created";

    // Resetting the optional runs the ScopedEnvironment destructor here, so the old XDG_DATA_HOME
    // is back while the test still runs.
    environment.reset();
    EXPECT_EQ(NativeModelLocation::root(), root) << "a later change of the environment is not seen";
}

TEST(NativeModelLocation, TheWritingModelIsTheVersionedFileWhenOneExistsElseTheFlatPath) {
    TemporaryFolder folder;
    const auto& model = NativeGrammarCatalog::models().front();
    const fs::path grammar = folder.path() / "grammar";
    const fs::path versioned = grammar / (model.id + "-" + model.revision) / model.filename;
    const fs::path flat = grammar / model.filename;
    using NativeModelLocation::detail::grammarModelURL;

    EXPECT_EQ(grammarModelURL(grammar, model), flat) << "nothing there at all";
    fs::create_directories(versioned.parent_path());
    EXPECT_EQ(grammarModelURL(grammar, model), flat) << "the versioned folder without the file";
    // Both files exist from here on, so the result shows that the versioned one wins and not
    // merely that it is the only one.
    writeFile(flat, "flat");
    writeFile(versioned, "versioned");
    EXPECT_EQ(grammarModelURL(grammar, model), versioned);
}

} // namespace
} // namespace vell
