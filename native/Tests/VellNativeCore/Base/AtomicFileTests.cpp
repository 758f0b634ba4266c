/*
 * Runs AtomicFile::write and AtomicFile::read on real files and checks content, permission bits
 * and errno values. Each test works in a fresh temporary directory from the fixture, so listing it
 * after a write shows whether anything was left beside the target. Failures arrive as FileError
 * and are compared by number, with 0 for success. Umask, file size limit and SIGXFSZ handling
 * belong to the whole process, so tests that change them put them back.
 */
#include "Base/AtomicFile.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vell {

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vell-atomic-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer and dir_ is
        // set only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // A test that stops early can leave the directory read-only, and then its entries could
        // not be removed.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }

    // Hidden files are included, so a temporary file with a leading dot would show up too.
    // Iteration order is unspecified, hence the sort.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // 07777 drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    // Returns 0 when the write succeeds. A failure must name the path the caller gave, not a
    // temporary one.
    int errnoOfWrite(const fs::path& path, std::string_view bytes) {
        try {
            AtomicFile::write(path, bytes);
        } catch (const FileError& e) {
            EXPECT_EQ(e.path(), path);
            return e.errorNumber();
        }
        return 0;
    }

    fs::path dir_;
};

// umask returns the old mask as it sets the new one. The destructor restores it even when an
// assertion returns early.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

} // namespace

TEST_F(AtomicFileTest, WritesAndReplacesWithExactlyTheModeAskedForWhateverTheUmask) {
    const fs::path target = dir_ / "settings.json";
    // A plainly created file would lose bits to the mask: 0600 under 0277 leaves 0400, and 0644
    // under 0077 leaves 0600. The first pass creates the file, the later ones replace it.
    for (const auto& [mask, mode] :
         {std::pair<mode_t, mode_t>{0000, 0600}, {0277, 0600}, {0077, 0644}, {0777, 0600}}) {
        SCOPED_TRACE(std::to_string(mask) + " " + std::to_string(mode));
        ScopedUmask umask(mask);
        const std::string content = "content under umask " + std::to_string(mask);
        AtomicFile::write(target, content, mode);
        EXPECT_EQ(modeOf(target), mode);
        EXPECT_EQ(AtomicFile::read(target, 1024), content);
        EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
    }
    AtomicFile::write(target, "");
    // The cap is inclusive, so an empty file can be read with a cap of 0.
    EXPECT_EQ(AtomicFile::read(target, 0), "");
}

TEST_F(AtomicFileTest, ReplacesASymlinkItselfRatherThanWritingThroughIt) {
    const fs::path elsewhere = dir_ / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    fs::create_symlink(elsewhere, dir_ / "link");
    AtomicFile::write(dir_ / "link", "new");
    EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(AtomicFile::read(dir_ / "link", 100), "new");
    EXPECT_EQ(AtomicFile::read(elsewhere, 100), "untouched");
}

TEST_F(AtomicFileTest, FailuresLeaveNoTemporaryFileAndNameThePath) {
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "folder" / "inside") << "x";
    EXPECT_EQ(errnoOfWrite(dir_ / "folder", "data"), EISDIR);
    EXPECT_EQ(names(), std::vector<std::string>{"folder"});
    EXPECT_TRUE(fs::exists(dir_ / "folder" / "inside"));

    EXPECT_EQ(errnoOfWrite(dir_ / "missing" / "file.json", "data"), ENOENT);
    EXPECT_EQ(names(), std::vector<std::string>{"folder"});

    std::ofstream(dir_ / "notAFolder") << "x";
    EXPECT_EQ(errnoOfWrite(dir_ / "notAFolder" / "file.json", "data"), ENOTDIR);

    try {
        AtomicFile::write(dir_ / "folder", "data");
        FAIL();
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find((dir_ / "folder").string()), std::string::npos) << e.what();
    }
}

TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporaryOne) {
    const fs::path target = dir_ / "history.json";
    AtomicFile::write(target, "old");
    // A file size limit makes write(2) fail part way, after the temporary file exists.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered, so it can be raised again without privileges. The 100 bytes
    // cannot fit in 16, and SIGXFSZ is ignored because its default action would end the process
    // before write could return EFBIG.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Kept in a variable so that the limit and the handler are restored before any check can
    // report a failure.
    const int error = errnoOfWrite(target, std::string(100, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(AtomicFile::read(target, 100), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"history.json"});
}

TEST_F(AtomicFileTest, ReadOnlyFolderRefusesAndKeepsTheOldFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root ignores folder permissions";
    }
    const fs::path target = dir_ / "history.json";
    AtomicFile::write(target, "old");
    // Without write permission on the directory no entry can be created or renamed in it, whatever
    // the mode of the old file.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(errnoOfWrite(target, "new"), EACCES);
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(AtomicFile::read(target, 100), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"history.json"});
}

TEST_F(AtomicFileTest, ReadEnforcesTheCapAndRefusesWhatIsNotARegularFile) {
    const fs::path file = dir_ / "data";
    AtomicFile::write(file, std::string(1000, 'x'));
    EXPECT_EQ(AtomicFile::read(file, 1000).size(), 1000u);
    const auto readErrno = [](const fs::path& path, std::size_t cap) {
        try {
            (void)AtomicFile::read(path, cap);
        } catch (const FileError& e) {
            return e.errorNumber();
        }
        return 0;
    };
    EXPECT_EQ(readErrno(file, 999), EFBIG);
    EXPECT_EQ(readErrno(dir_ / "missing", 10), ENOENT);
    EXPECT_EQ(readErrno(dir_, 10), EISDIR);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(readErrno(dir_ / "fifo", 10), EINVAL);      // and does not hang waiting for a writer
    EXPECT_EQ(readErrno("/proc/self/status", 10), EFBIG); // size 0 in stat, longer in fact
    EXPECT_GT(AtomicFile::read("/proc/self/status", 1 << 20).size(), 10u);
}

} // namespace vell
