// scripts/leftover-processes on real processes: what a run started is found whatever it names and
// wherever it went; another run's processes, and the check's own ancestors, never are.

#include "VellNative/NativeTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vell {
namespace {

namespace fs = std::filesystem;

const std::string kCheck = std::string(VELL_REPOSITORY_DIR) + "/scripts/leftover-processes";

// An id no other run has: a test run's own mark is never used here.
std::string freshRunId(const std::string& what) {
    static int made = 0;
    return "leftover-check-test-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
}

// This process's environment, marked as a process of the run `id`.
std::vector<std::string> environmentOfRun(const std::string& id) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("VELL_TEST_RUN_ID=")) environment.emplace_back(*entry);
    environment.push_back("VELL_TEST_RUN_ID=" + id);
    return environment;
}

// A `sleep` of the run `id`, started in `folder` by a shell that leaves it behind (the sleep's
// parent is gone, as a daemon's is): its command line names no folder. Killed when this goes.
class StraySleep {
  public:
    StraySleep(const std::string& id, const fs::path& folder) {
        const test::ProgramResult started = test::runProgram(
            "/bin/sh",
            {"-c", "cd \"$0\" && { sleep 600 </dev/null >/dev/null 2>&1 & echo $!; }", folder.string()},
            environmentOfRun(id));
        pid_ = std::stoi(started.output);
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd_ < 0) throw std::runtime_error("the sleep is gone already");
    }
    ~StraySleep() {
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
        ::close(pidfd_);
    }
    StraySleep(const StraySleep&) = delete;
    StraySleep& operator=(const StraySleep&) = delete;

    pid_t pid() const noexcept { return pid_; }
    bool running() const { return !test::processGone(pid_); }

  private:
    pid_t pid_ = 0;
    int pidfd_ = -1;
};

struct CheckResult {
    int status = -1;
    std::set<pid_t> named;
    std::string output;
};

// The check as the run `id` runs it, from a shell of that run that waits for it (an ancestor with
// the mark).
CheckResult check(const std::string& id, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), kCheck);
    std::vector<std::string> words = {"-c", "\"$@\"; echo \"status $?\"", "sh"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    CheckResult result;
    result.output = test::runProgram("/bin/sh", words, environmentOfRun(id)).output;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("status "))
            result.status = std::stoi(line.substr(7));
        else
            result.named.insert(std::stoi(line));
    }
    return result;
}

TEST(LeftoverProcesses, ARunsProcessesAreFoundWhereverTheyWentAndOnlyThose) {
    test::TemporaryFolder folder;
    const std::string run = freshRunId("this");
    const std::string other = freshRunId("other");

    EXPECT_EQ(check(run).status, 0) << "nothing of the run is left, and its own shell is not named";

    const StraySleep daemon(run, "/");
    const StraySleep inFolder(run, folder.path());
    const StraySleep ofAnotherRun(other, "/");
    const CheckResult found = check(run);
    EXPECT_EQ(found.status, 1) << found.output;
    EXPECT_EQ(found.named, (std::set<pid_t>{daemon.pid(), inFolder.pid()})) << found.output;
    EXPECT_NE(found.output.find(" sleep 600 (in " + folder.path().string() + ")"), std::string::npos)
        << found.output;

    // Killed: the run's, not the other run's.
    const CheckResult killed = check(run, {"--kill"});
    EXPECT_EQ(killed.named, found.named) << killed.output;
    const double deadline = uptimeNow() + 30;
    while ((daemon.running() || inFolder.running()) && uptimeNow() < deadline)
        ::usleep(10'000);
    EXPECT_FALSE(daemon.running());
    EXPECT_FALSE(inFolder.running());
    EXPECT_TRUE(ofAnotherRun.running());
    EXPECT_EQ(check(run).status, 0);
    EXPECT_EQ(check(other).named, std::set<pid_t>{ofAnotherRun.pid()});
}

// A process on its way out is given the time asked for.
TEST(LeftoverProcesses, AProcessEndingWithinTheGraceIsNotNamed) {
    const std::string run = freshRunId("grace");
    const test::ProgramResult started = test::runProgram(
        "/bin/sh", {"-c", "{ sleep 1 </dev/null >/dev/null 2>&1 & echo $!; }"}, environmentOfRun(run));
    ASSERT_FALSE(started.output.empty());
    const CheckResult found = check(run, {"--wait", "30"});
    EXPECT_EQ(found.status, 0) << found.output;
}

} // namespace
} // namespace vell
