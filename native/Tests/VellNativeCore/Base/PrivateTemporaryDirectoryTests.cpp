// Where private temporary files go: the user's runtime folder when it is private, else a 0700
// folder of our own in the temporary folder, never one that someone else prepared.

#include "Base/FileError.hpp"
#include "Base/PrivateTemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vell {
namespace {

namespace fs = std::filesystem;

// Points XDG_RUNTIME_DIR and TMPDIR elsewhere for one test and puts them back after it.
class PrivateTemporaryDirectoryTest : public ::testing::Test {
  protected:
    fs::path root;

    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
        std::string pattern = (fs::temp_directory_path() / "vell-private-test-XXXXXX").native();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        fs::create_directory(root / "tmp");
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("TMPDIR");
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(PrivateTemporaryDirectoryTest, UsesThePrivateRuntimeFolder) {
    ASSERT_EQ(::mkdir((root / "run").c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    EXPECT_EQ(PrivateTemporaryDirectory::location(), root / "run");
}

TEST_F(PrivateTemporaryDirectoryTest, OtherwiseMakesAPrivateFolderInTheTemporaryFolder) {
    const fs::path expected = root / "tmp" / ("vell-" + std::to_string(::getuid()));
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
    };
    ASSERT_EQ(::mkdir((root / "open").c_str(), 0755), 0);
    for (const auto& testCase : {Case{"unset", std::nullopt}, Case{"relative", "run"},
                                 Case{"readable by others", (root / "open").native()},
                                 Case{"missing", (root / "missing").native()}}) {
        SCOPED_TRACE(testCase.name);
        if (testCase.runtime)
            ::setenv("XDG_RUNTIME_DIR", testCase.runtime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(PrivateTemporaryDirectory::location(), expected);
        struct stat attributes {};
        ASSERT_EQ(::lstat(expected.c_str(), &attributes), 0);
        EXPECT_TRUE(S_ISDIR(attributes.st_mode));
        EXPECT_EQ(attributes.st_mode & 0777, 0700u);
    }
}

TEST_F(PrivateTemporaryDirectoryTest, RefusesAFolderSomeoneElsePrepared) {
    ::unsetenv("XDG_RUNTIME_DIR");
    const fs::path place = root / "tmp" / ("vell-" + std::to_string(::getuid()));
    {
        SCOPED_TRACE("a link to a folder");
        ASSERT_EQ(::mkdir((root / "elsewhere").c_str(), 0700), 0);
        fs::create_directory_symlink(root / "elsewhere", place);
        EXPECT_THROW(PrivateTemporaryDirectory::location(), FileError);
        fs::remove(place);
    }
    {
        SCOPED_TRACE("open to others");
        ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(place.c_str(), 0777), 0);
        EXPECT_THROW(PrivateTemporaryDirectory::location(), FileError);
        fs::remove(place);
    }
    {
        SCOPED_TRACE("a plain file");
        { std::ofstream(place.native()) << "x"; }
        EXPECT_THROW(PrivateTemporaryDirectory::location(), FileError);
    }
}

} // namespace
} // namespace vell
