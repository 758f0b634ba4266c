/*
 * Checks how a grammar model file is verified against its catalog entry by name, size and SHA-256
 * digest. Each test writes a tiny file into its own temporary folder and passes it to
 * verifyFile(), with either a probe callback or a stop token where interruption matters. A file
 * that does not match gives an invalidFile error, while file system errors, cancellation and
 * exceptions from the probe come through as they are.
 */
#include "Base/CancellationError.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Models/PinnedModelError.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vell {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "abc".
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class NativeGrammarModelTest : public ::testing::Test {
  protected:
    fs::path folder;
    // A stand-in for the catalog entry with a file small enough to write here.
    NativeGrammarModel model = [] {
        // Works on a copy, so the catalog entry stays as it is for the test that also uses it.
        // Name, size and digest must be changed together, since the file has to match all three.
        NativeGrammarModel m = NativeGrammarCatalog::models().front();
        m.filename = "tiny-Q4_K_M.gguf";
        m.sizeBytes = 3;
        m.sha256 = kAbcDigest;
        return m;
    }();

    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // same string then holds the real path.
        std::string pattern = (fs::temp_directory_path() / "vell-grammar-model-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path write(const std::string& name, const std::string& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes are on hand when the path is returned. An existing file is overwritten.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return folder / name;
    }
};

// The path carried by the invalidFile error that `action` must throw.
template <typename Action> std::string invalidFilePath(Action action) {
    // Another type of exception is not caught and fails the calling test.
    try {
        action();
    } catch (const PinnedModelError& error) {
        EXPECT_EQ(error.errorCase(), PinnedModelErrorCase::invalidFile);
        return error.path();
    }
    ADD_FAILURE() << "no PinnedModelError thrown";
    return "<none>";
}

TEST_F(NativeGrammarModelTest, AcceptsTheRightBytesUnderTheRightName) {
    EXPECT_NO_THROW(model.verifyFile(write(model.filename, "abc")));
}

TEST_F(NativeGrammarModelTest, RefusesAnyOtherNameBeforeReadingTheFile) {
    const fs::path renamed = write("other.gguf", "abc");
    int probes = 0;
    // The contents are right and only the name differs. The error carries the expected name, not
    // the path that was passed in.
    EXPECT_EQ(invalidFilePath([&] { model.verifyFile(renamed, [&] { ++probes; }); }), model.filename);
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(invalidFilePath([&] { model.verifyFile(write("TINY-Q4_K_M.gguf", "abc")); }), model.filename);
    // The catalog's own entry refuses a file under another name too.
    const NativeGrammarModel& pinned = NativeGrammarCatalog::models().front();
    EXPECT_EQ(invalidFilePath([&] { pinned.verifyFile(renamed); }), pinned.filename);
}

TEST_F(NativeGrammarModelTest, RefusesWrongSizeOrDigest) {
    // Four bytes fail on size. The next file has the right three bytes in length, so only the
    // digest can tell it apart.
    EXPECT_EQ(invalidFilePath([&] { model.verifyFile(write(model.filename, "abcd")); }), model.filename);
    EXPECT_EQ(invalidFilePath([&] { model.verifyFile(write(model.filename, "abd")); }), model.filename);
    // The file must go first, because a directory cannot be created under a name already taken.
    fs::remove(folder / model.filename);
    fs::create_directory(folder / model.filename);
    EXPECT_EQ(invalidFilePath([&] { model.verifyFile(folder / model.filename); }), model.filename);
}

TEST_F(NativeGrammarModelTest, MissingFilesAndCancellationPassThroughUnchanged) {
    // Has to run before the file is written below.
    EXPECT_THROW(model.verifyFile(folder / model.filename), fs::filesystem_error);
    const fs::path file = write(model.filename, "abc");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(model.verifyFile(file, stop.get_token()), CancellationError);
    struct ProbeError {};
    // The local type cannot be thrown by anything else, so catching it proves that the probe was
    // called and its exception left untouched.
    EXPECT_THROW(model.verifyFile(file, [] { throw ProbeError(); }), ProbeError);
}

} // namespace
} // namespace vell
