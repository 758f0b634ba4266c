// The recording spool and the clean-up of spools left behind, on real folders.

#include "Base/FileError.hpp"
#include "Recognition/RecognitionAudioSpool.hpp"

#include "VellNativeRecognitionWorker/RecognitionWorkerTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

// Checks from the outside what a spool leaves on disk: names, permissions, contents, and what is
// gone after its release or a failed write. The clean-up is given folders that differ in one
// detail each, and the test compares which of them remain. Child processes supply what the test
// process cannot safely be itself, a pid that has ended and a process with a tiny file size limit.
// Permissions are read with lstat, so a link would be judged by itself and not by its target.
mode_t modeOf(const fs::path& path) {
    struct stat attributes {};
    EXPECT_EQ(::lstat(path.c_str(), &attributes), 0) << path;
    return attributes.st_mode & 07777;
}

// Sorted because the order of a directory listing is unspecified.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

// The pid of a child that has exited and been reaped: no process has it now (until reuse).
pid_t reapedPid() {
    // The child leaves by _exit, so it runs none of the exit handlers copied from the test
    // program. The wait is needed too: until it is reaped, an exited child still counts as an
    // existing process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(RecognitionAudioSpool, WritesTheRecordingAloneInAPrivateFolderAndRemovesBothWhenReleased) {
    TemporaryFolder parent;
    const std::vector<std::uint8_t> pcm{1, 2, 3, 4, 5, 6};
    fs::path directory;
    {
        RecognitionAudioSpool spool(pcm, parent.path());
        directory = spool.directory();
        EXPECT_EQ(directory.parent_path(), parent.path());
        const std::string name = directory.filename().native();
        const std::string prefix = "vell-recognition-" + std::to_string(::getpid()) + "-";
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        // The prefix is followed by exactly six characters. With the pid 4321 the prefix has 22
        // characters and the name 28.
        EXPECT_EQ(name.size(), prefix.size() + 6);
        EXPECT_EQ(spool.url(), directory / "recording.pcm");
        // Only the owner may enter the folder or read the recording.
        EXPECT_EQ(modeOf(directory), 0700);
        EXPECT_EQ(modeOf(spool.url()), 0600);
        EXPECT_EQ(test::readFile(spool.url()), std::string("\x01\x02\x03\x04\x05\x06"));
        EXPECT_EQ(entries(directory), std::vector<std::string>{"recording.pcm"});
    }
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(entries(parent.path()).empty());
}

TEST(RecognitionAudioSpool, AWriteThatFailsLeavesNoFolder) {
    TemporaryFolder parent;
    // In a child whose files may not grow past 1 KiB: the write fails with EFBIG.
    const pid_t child = ::fork();
    // The limit would also hit files of the test program, so it is set in a child. The child
    // always leaves by _exit, or its copy of parent would remove the folder that is checked below.
    if (child == 0) {
        // By default this signal ends the process. Ignored, it lets the write return EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        try {
            RecognitionAudioSpool spool(std::vector<std::uint8_t>(64 * 1024, 7), parent.path());
        } catch (const FileError& error) {
            ::_exit(error.errorNumber() == EFBIG ? 0 : 4);
        } catch (...) {
            ::_exit(5);
        }
        ::_exit(6);
    }
    // Only status 0 means that the expected error came. 3 is a limit that could not be set, 4
    // another error number, 5 another exception, and 6 a write that succeeded.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The destructor does not run for an object whose constructor threw, so the constructor itself
    // must have removed the folder.
    EXPECT_TRUE(entries(parent.path()).empty());
}

TEST(RecognitionAudioSpool, AFolderThatCannotBeCreatedIsAFileError) {
    TemporaryFolder parent;
    // The parent folder has to exist; the spool does not create it.
    EXPECT_THROW(RecognitionAudioSpool(std::vector<std::uint8_t>{1, 2}, parent / "missing"), FileError);
}

TEST(RecognitionAudioSpool, RemovesOnlyOurFoldersOfProcessesThatNoLongerRun) {
    TemporaryFolder parent;
    const std::string dead = std::to_string(reapedPid());
    const std::string live = std::to_string(::getpid());
    const auto spoolFolder = [&](const std::string& name) {
        fs::create_directory(parent / name);
        test::writeFile(parent / name / "recording.pcm", "pcm");
    };
    struct Case {
        std::string name;
        bool removed;
    };
    // A name must split at its hyphens into four pieces that are not empty, with the pid in plain
    // digits. Zero is refused, since as a target of kill it means the caller's own process group.
    // 4294967296 is 2 to the power of 32, which would become 0 in 32 bits. The plus sign is
    // refused although common number parsers accept it.
    std::vector<Case> cases = {
        {"vell-recognition-" + dead + "-abcdef", true},
        {"vell-recognition-" + live + "-abcdef", false},
        {"vell-recognition-" + dead + "-abc-def", false}, // five pieces
        {"vell-recognition-" + dead + "--abcdef", true},  // empty pieces do not count
        {"vell-recognition-0-abcdef", false},
        {"vell-recognition-+" + dead + "-abcdef", false},
        {"vell-recognition-4294967296-abcdef", false},
        {"vell-recognition-x" + dead + "-abcdef", false},
        {"vell-other-" + dead + "-abcdef", false},
    };
    for (const auto& testCase : cases)
        spoolFolder(testCase.name);

    // A plain file, and a link to a folder that holds a recording: neither is touched.
    test::writeFile(parent / ("vell-recognition-" + dead + "-plainf"), "plain");
    cases.push_back({"vell-recognition-" + dead + "-plainf", false});
    spoolFolder("target");
    fs::create_directory_symlink(parent / "target", parent / ("vell-recognition-" + dead + "-linked"));
    cases.push_back({"vell-recognition-" + dead + "-linked", false});
    cases.push_back({"target", false});
    // A folder of another account (the tests run as root, which can give it away).
    const std::string foreign = "vell-recognition-" + dead + "-foreig";
    spoolFolder(foreign);
    const bool chowned = ::chown((parent / foreign).c_str(), 12'345, 12'345) == 0;
    // The expectation follows the result of chown: if it failed, the folder still belongs to the
    // test's account and is removed like any other orphan.
    cases.push_back({foreign, !chowned});
    if (!chowned) ADD_FAILURE() << "chown needs root: the tests run as root in CI";

    RecognitionAudioSpool::removeOrphans(parent.path());
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // symlink_status looks at the link itself, so the linked case asks whether the link is
        // still there and not whether its target is.
        EXPECT_EQ(!fs::exists(fs::symlink_status(parent / testCase.name)), testCase.removed);
    }
    // The recording behind the link is intact as well, so the clean-up did not follow it.
    EXPECT_EQ(test::readFile(parent / "target" / "recording.pcm"), "pcm");
}

TEST(RecognitionAudioSpool, RemovingOrphansOfAFolderThatCannotBeListedDoesNothing) {
    TemporaryFolder parent;
    // The call must return without throwing, and it must not create the folder either.
    RecognitionAudioSpool::removeOrphans(parent / "missing");
    EXPECT_TRUE(entries(parent.path()).empty());
}

} // namespace
} // namespace vell
