/*
 * Tests how one pinned file is resolved below a root folder and then verified by kind, size and
 * digest. Most tests write real bytes, pin exactly those bytes and then alter one property, so a
 * failure has a single cause. A probe callback counts the steps of a verification and can also
 * interrupt it. Content or location problems must surface as invalidFile with the pinned path,
 * while a missing file keeps the file system's own error.
 */
#include "Models/PinnedModelFile.hpp"

#include "Base/CancellationError.hpp"
#include "ModelTestSupport.hpp"
#include "Models/PinnedModelError.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

// SHA-256 of zero bytes. It also fills the digest where a test never gets as far as hashing.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Runs `action` and returns the path of the invalidFile error it must throw.
template <typename Action> std::string invalidFilePath(Action action) {
    // Only PinnedModelError is caught; another exception type escapes and fails the test by
    // itself.
    try {
        action();
    } catch (const PinnedModelError& error) {
        EXPECT_EQ(error.errorCase(), PinnedModelErrorCase::invalidFile);
        return error.path();
    }
    ADD_FAILURE() << "no PinnedModelError thrown";
    // No test expects this text, so the caller's comparison fails as well.
    return "<none>";
}

// The root is a subfolder, which leaves room for files and folders beside it that are still
// removed with the temporary folder.
class PinnedModelFileTest : public ::testing::Test {
  protected:
    // Must stay declared before `root`: members are initialised in declaration order and `root` is
    // built from it.
    TemporaryFolder folder;
    fs::path root = folder / "m";
    void SetUp() override { fs::create_directories(root); }

    // Pins exactly what it writes, so the returned entry verifies until a test changes the entry
    // or the file.
    PinnedModelFile pinnedWritten(const std::string& path, const std::string& bytes) {
        test::writeFile(root / path, bytes);
        return PinnedModelFile{path, static_cast<std::int64_t>(bytes.size()), test::sha256Hex(bytes),
                               std::nullopt};
    }
};

TEST_F(PinnedModelFileTest, DestinationIsTheResolvedFileInsideTheRoot) {
    // Compared with the canonical root, because the temporary folder may itself be reached through
    // a link.
    EXPECT_EQ(PinnedModelFile({"config.json", 3, kEmptyDigest}).destination(root),
              fs::canonical(root) / "config.json");
    EXPECT_EQ(PinnedModelFile({"a/b.bin", 3, kEmptyDigest}).destination(root / "." / ""),
              fs::canonical(root) / "a" / "b.bin");
    // A link that stays inside the root is followed.
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "inner");
    EXPECT_EQ(PinnedModelFile({"inner/x", 1, kEmptyDigest}).destination(root),
              fs::canonical(root) / "real" / "x");
}

TEST_F(PinnedModelFileTest, DestinationRefusesEveryPathThatCouldLeaveTheRoot) {
    // The sibling's name starts with the root's name, so comparing paths as bare text prefixes
    // would take "m2" for a part of "m".
    fs::create_directories(folder / "m2");
    fs::create_directory_symlink(folder.path(), root / "link");
    fs::create_directory_symlink(root, root / "self");
    // Empty, "." and ".." components are refused even where they would end up inside, as in
    // "a/./b". "link" leads out of the root and "self" resolves to the root itself, which is not a
    // file below it. The error must repeat the path as pinned, not as resolved.
    for (const std::string path : {"", "/etc/x", "a\\b", "a//b", "a/", "./a", "a/..", "a/./b", "..", ".",
                                   "../m2/x", "link/x", "link", "self", "self/.."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(invalidFilePath([&] { PinnedModelFile{path, 1, kEmptyDigest}.destination(root); }), path);
    }
}

TEST_F(PinnedModelFileTest, VerifiesRealFilesAroundTheChunkBoundaryReadingEachChunkOnce) {
    // Expected probes are 1 plus the size divided by 1,048,576, rounded up: 1,048,577 bytes need
    // two chunks, so 3. A file of exactly one chunk gives 2, with no extra probe for reaching the
    // end.
    struct Case {
        const char* name;
        std::size_t size;
        int expectedProbes; // once up front, then once per chunk hashed
    };
    for (const Case& c : {Case{"empty.bin", 0, 1}, Case{"one.bin", 1, 2}, Case{"chunk.bin", 1'048'576, 2},
                          Case{"chunk-plus-one.bin", 1'048'577, 3}, Case{"three.bin", 3 * 1'048'576, 4}}) {
        SCOPED_TRACE(c.name);
        const PinnedModelFile file =
            pinnedWritten(std::string("w/") + c.name, test::generatedBytes(c.size, 7));
        int probes = 0;
        EXPECT_NO_THROW(file.verify(root, [&] { ++probes; }));
        EXPECT_EQ(probes, c.expectedProbes);
    }
    // Ties the literal digest to the test's own hash helper.
    EXPECT_EQ(pinnedWritten("zero", "").sha256, kEmptyDigest);
    EXPECT_NO_THROW(pinnedWritten("zero", "").verify(root));
}

TEST_F(PinnedModelFileTest, MismatchesAreInvalidFileAndAWrongSizeIsNeverRead) {
    const std::string bytes = test::generatedBytes(1'048'576 + 10, 3);
    const PinnedModelFile good = pinnedWritten("Encoder/weight.bin", bytes);

    PinnedModelFile longer = good;
    longer.size += 1; // the file is one byte shorter than pinned
    int probes = 0;
    EXPECT_EQ(invalidFilePath([&] { longer.verify(root, [&] { ++probes; }); }), "Encoder/weight.bin");
    EXPECT_EQ(probes, 1) << "a size mismatch must be decided before hashing";

    PinnedModelFile wrongDigest = good;
    // A well-formed digest of other bytes; the size still matches, so only hashing can reveal the
    // difference.
    wrongDigest.sha256 = test::sha256Hex(bytes + "x");
    EXPECT_EQ(invalidFilePath([&] { wrongDigest.verify(root); }), "Encoder/weight.bin");

    // Same digest value in another spelling: the comparison is by exact text.
    PinnedModelFile upperCase = good;
    for (auto& c : upperCase.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(invalidFilePath([&] { upperCase.verify(root); }), "Encoder/weight.bin");

    // The unaltered entry passes on the same file, so the failures above came from the altered
    // copies.
    EXPECT_NO_THROW(good.verify(root));
    EXPECT_EQ(test::readFile(root / "Encoder/weight.bin"), bytes) << "verification never changes the file";
}

TEST_F(PinnedModelFileTest, OnlyRegularFilesInsideTheRootVerify) {
    // Size and digest match the link's target, so "escape.bin" can be refused only for where it
    // leads.
    const std::string outsideBytes = "outside";
    test::writeFile(folder / "outside.bin", outsideBytes);
    fs::create_symlink(folder / "outside.bin", root / "escape.bin");
    fs::create_directories(root / "dir.bin");
    // A blocking open of a FIFO for reading waits for a writer, so this test would hang if
    // verification opened it that way.
    ASSERT_EQ(::mkfifo((root / "fifo.bin").c_str(), 0600), 0);
    for (const std::string path : {"escape.bin", "dir.bin", "fifo.bin"}) {
        SCOPED_TRACE(path);
        const PinnedModelFile file{path, static_cast<std::int64_t>(outsideBytes.size()),
                                   test::sha256Hex(outsideBytes)};
        EXPECT_EQ(invalidFilePath([&] { file.verify(root); }), path);
    }
}

TEST_F(PinnedModelFileTest, AMissingFileGivesTheFileSystemsError) {
    const PinnedModelFile missing{"Encoder.mlmodelc/weights/weight.bin", 10, kEmptyDigest};
    try {
        missing.verify(root);
        FAIL() << "verified a missing file";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(PinnedModelFileTest, CancellationFailsBeforeTheFileIsTouchedOrBetweenChunks) {
    std::stop_source stop;
    stop.request_stop();
    // Missing file: only the probe can be the reason for the failure.
    EXPECT_THROW(PinnedModelFile({"missing.bin", 1, kEmptyDigest}).verify(root, stop.get_token()),
                 CancellationError);

    // A type local to this test, so nothing but the probe can throw it.
    struct ProbeError {};
    const PinnedModelFile big = pinnedWritten("big.bin", test::generatedBytes(3 * 1'048'576, 5));
    int probes = 0;
    EXPECT_THROW(big.verify(root,
                            [&] {
                                // Probe 1 is the one up front, 2 belongs to the first chunk and 3
                                // to the second. The count staying at 3 shows that the last of the
                                // three chunks was never reached.
                                if (++probes == 3) throw ProbeError{};
                            }),
                 ProbeError);
    EXPECT_EQ(probes, 3);
}

} // namespace
} // namespace vell
