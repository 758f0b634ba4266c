#include "Base/CancellationError.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vell {
namespace {

using Reason = ChildProcess::Termination::Reason;

int sendSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string peerPath() {
    return std::string(VELL_TEST_BIN_DIR) + "/VellPipePeer";
}

ChildProcess::Options peer(std::vector<std::string> arguments, bool pipeIn = false, bool pipeOut = true) {
    ChildProcess::Options options;
    options.executable = peerPath();
    options.arguments = std::move(arguments);
    options.pipeStandardInput = pipeIn;
    options.pipeStandardOutput = pipeOut;
    return options;
}

// Reads all of a blocking descriptor until end of file.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return text;
        }
    }
}

class ChildProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { ignoreSigpipe(); }
};

TEST_F(ChildProcessTest, PipesCarryBytesBothWaysAndExitCodeIsReported) {
    ChildProcess child(peer({"echo"}, true, true));
    ASSERT_GE(child.standardInput(), 3);
    ASSERT_GE(child.standardOutput(), 3);
    EXPECT_GT(child.pid(), 0);
    EXPECT_GE(child.pidfd(), 0);
    EXPECT_TRUE(child.isRunning());

    const std::string request = "hello\n";
    ASSERT_EQ(write(child.standardInput(), request.data(), request.size()), 6);
    child.takeStandardInput(); // closing our end ends the echo loop
    EXPECT_EQ(child.standardInput(), -1);
    EXPECT_EQ(readAll(child.standardOutput()), "hello\n");

    const auto ended = child.waitForExit(uptimeNow() + 30);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (ChildProcess::Termination{Reason::exit, 0}));
    EXPECT_FALSE(child.isRunning());
    EXPECT_EQ(child.termination(), ended);
}

TEST_F(ChildProcessTest, ExitStatusAndKillingSignalAreTold) {
    ChildProcess exiting(peer({"exit", "7"}, false, false));
    EXPECT_EQ(exiting.waitForExit(uptimeNow() + 30), (ChildProcess::Termination{Reason::exit, 7}));

    ChildProcess stalled(peer({"stall"}, false, false));
    stalled.kill();
    EXPECT_EQ(stalled.waitForExit(uptimeNow() + 30),
              (ChildProcess::Termination{Reason::uncaughtSignal, SIGKILL}));
}

TEST_F(ChildProcessTest, MissingProgramFailsToLaunch) {
    ChildProcess::Options options;
    options.executable = "/nonexistent/VellNoSuchProgram";
    options.pipeStandardOutput = true;
    try {
        ChildProcess child(std::move(options));
        FAIL() << "started a missing program";
    } catch (const ChildProcess::LaunchError& error) {
        EXPECT_EQ(error.error(), ENOENT);
    }
}

TEST_F(ChildProcessTest, ArgumentsAreNeverInterpretedByAShell) {
    ChildProcess child(peer({"env", "$HOME; echo injected"}));
    EXPECT_EQ(readAll(child.standardOutput()), "<unset>\n");
}

TEST_F(ChildProcessTest, EnvironmentIsInheritedUnchangedUnlessGiven) {
    ASSERT_EQ(setenv("VELL_CHILD_PROCESS_TEST", "inherited value", 1), 0);
    {
        ChildProcess child(peer({"env", "VELL_CHILD_PROCESS_TEST"}));
        EXPECT_EQ(readAll(child.standardOutput()), "inherited value\n");
    }
    auto options = peer({"env", "VELL_CHILD_PROCESS_TEST"});
    options.environment = std::vector<std::string>{"VELL_OTHER=1"};
    ChildProcess child(std::move(options));
    EXPECT_EQ(readAll(child.standardOutput()), "<unset>\n");
    unsetenv("VELL_CHILD_PROCESS_TEST");
}

TEST_F(ChildProcessTest, ChildGetsDefaultSigpipeAndEmptySignalMask) {
    // This process ignores SIGPIPE and blocks a signal on this thread; neither may reach the child.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    ChildProcess child(peer({"signals"}));
    const std::string report = readAll(child.standardOutput());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(report, "default empty\n");
}

TEST_F(ChildProcessTest, NoDescriptorOfOursLeaksIntoAChild) {
    // A descriptor without close-on-exec and another child's pipes are both open here.
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ChildProcess first(peer({"echo"}, true, true));
    ChildProcess second(peer({"list-fds"}));
    const std::string listing = readAll(second.standardOutput());
    close(leaky);
    // stdin, stdout, stderr and the listing's own directory descriptor.
    EXPECT_EQ(listing, "0 1 2 3(dir)\n");
}

TEST_F(ChildProcessTest, UnpipedStandardStreamsAreTheNullDevice) {
    ChildProcess child(peer({"echo"}, false, false));
    EXPECT_EQ(child.standardInput(), -1);
    EXPECT_EQ(child.standardOutput(), -1);
    // Reading /dev/null gives end of file at once, so the echo loop ends by itself.
    EXPECT_EQ(child.waitForExit(uptimeNow() + 30), (ChildProcess::Termination{Reason::exit, 0}));
}

TEST_F(ChildProcessTest, WaitForExitTimesOutAtTheDeadlineAndHonoursCancellation) {
    ChildProcess child(peer({"stall"}, false, false));
    const double start = uptimeNow();
    EXPECT_FALSE(child.waitForExit(start + 0.3));
    const double elapsed = uptimeNow() - start;
    EXPECT_GE(elapsed, 0.3);
    EXPECT_LT(elapsed, 5.0);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(child.waitForExit(uptimeNow() + 30, stop.get_token()), CancellationError);
    EXPECT_TRUE(child.isRunning());
}

TEST_F(ChildProcessTest, AfterReapingKillIsANoOpAndThePidfdSeesNoProcess) {
    ChildProcess child(peer({"exit", "0"}, false, false));
    ASSERT_TRUE(child.waitForExit(uptimeNow() + 30));
    // The pid may already belong to someone else; the pidfd still names only our reaped child.
    EXPECT_EQ(sendSignal(child.pidfd(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    child.kill();
    child.kill();
    EXPECT_FALSE(child.isRunning());
    EXPECT_EQ(child.termination(), (ChildProcess::Termination{Reason::exit, 0}));
}

TEST_F(ChildProcessTest, ReapingNeverTouchesOtherChildren) {
    // A child started outside ChildProcess must still be there for its own owner to reap.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) _exit(42);
    {
        ChildProcess child(peer({"exit", "0"}, false, false));
        ASSERT_TRUE(child.waitForExit(uptimeNow() + 30));
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST_F(ChildProcessTest, DestructionKillsAndReapsARunningChild) {
    int pidfd = -1;
    {
        ChildProcess child(peer({"stall"}, true, true));
        pidfd = fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(pidfd, 0);
    }
    // Reaped: nothing left to wait for, and no process behind the pidfd.
    siginfo_t info{};
    EXPECT_EQ(waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(sendSignal(pidfd, 0), -1);
    close(pidfd);
}

struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ChildProcess::Termination> calls;

    void add(ChildProcess::Termination termination) {
        std::lock_guard lock(mutex);
        calls.push_back(termination);
        changed.notify_all();
    }
    bool waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= count; });
    }
};

TEST_F(ChildProcessTest, TerminationCallbackFiresOnceWithTheStatus) {
    Recorder recorder;
    auto options = peer({"stall"}, false, false);
    options.onTermination = [&](ChildProcess::Termination t) { recorder.add(t); };
    ChildProcess child(std::move(options));
    child.kill();
    ASSERT_TRUE(recorder.waitForCalls(1));
    // Reaping again through the owner adds no second call.
    EXPECT_EQ(child.waitForExit(uptimeNow() + 30),
              (ChildProcess::Termination{Reason::uncaughtSignal, SIGKILL}));
    usleep(200'000);
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], (ChildProcess::Termination{Reason::uncaughtSignal, SIGKILL}));
}

TEST_F(ChildProcessTest, CallbackFiresEvenWhenTheOwnerReapedFirst) {
    Recorder recorder;
    auto options = peer({"exit", "3"}, false, false);
    options.onTermination = [&](ChildProcess::Termination t) { recorder.add(t); };
    ChildProcess child(std::move(options));
    ASSERT_TRUE(child.waitForExit(uptimeNow() + 30));
    ASSERT_TRUE(recorder.waitForCalls(1));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.calls, (std::vector{ChildProcess::Termination{Reason::exit, 3}}));
}

TEST_F(ChildProcessTest, CallbackMayDestroyTheOwnerWithoutDeadlock) {
    // An owner in the usual shape: its state, including the child, behind its own lock.
    struct Owner {
        std::mutex mutex;
        std::condition_variable changed;
        std::unique_ptr<ChildProcess> child;
        bool destroyed = false;
    };
    auto owner = std::make_shared<Owner>();
    auto options = peer({"exit", "0"}, false, true);
    options.onTermination = [owner](ChildProcess::Termination) {
        std::lock_guard lock(owner->mutex);
        owner->child.reset(); // drops the ChildProcess from inside its own callback
        owner->destroyed = true;
        owner->changed.notify_all();
    };
    std::unique_lock lock(owner->mutex);
    owner->child = std::make_unique<ChildProcess>(std::move(options));
    EXPECT_TRUE(owner->changed.wait_for(lock, std::chrono::seconds(30), [&] { return owner->destroyed; }));
    EXPECT_EQ(owner->child, nullptr);
}

TEST_F(ChildProcessTest, CallbackHoldingTheLastOwnerReferenceMayEndIt) {
    // The handler's captures are the owner's last reference: the ChildProcess dies with them on the
    // watcher thread, after the handler has returned.
    struct Owner {
        std::unique_ptr<ChildProcess> child;
    };
    std::atomic<bool> called{false};
    {
        auto owner = std::make_shared<Owner>();
        auto options = peer({"stall"}, false, false);
        std::weak_ptr<Owner> weak = owner;
        options.onTermination = [keep = owner, &called](ChildProcess::Termination) { called = true; };
        owner->child = std::make_unique<ChildProcess>(std::move(options));
        const ChildProcess* child = owner->child.get();
        owner.reset(); // the handler now holds the only reference
        child->kill();
        for (int i = 0; i < 3000 && !weak.expired(); ++i)
            usleep(10'000);
        EXPECT_TRUE(weak.expired());
    }
    EXPECT_TRUE(called.load());
}

TEST_F(ChildProcessTest, DestroyingWithoutExitSuppressesTheCallback) {
    std::atomic<int> calls{0};
    {
        auto options = peer({"stall"}, false, false);
        options.onTermination = [&](ChildProcess::Termination) { ++calls; };
        ChildProcess child(std::move(options));
    }
    usleep(200'000);
    EXPECT_EQ(calls.load(), 0);
}

// True once `pid` is no process, or a zombie left for its new parent to reap.
bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
}

// Polls for up to `seconds` until every one of `pids` is gone.
bool allGoneWithin(const std::vector<pid_t>& pids, double seconds) {
    const double deadline = uptimeNow() + seconds;
    for (;;) {
        if (std::all_of(pids.begin(), pids.end(), processGone)) return true;
        if (uptimeNow() >= deadline) return false;
        usleep(10'000);
    }
}

// The process killed stands for the application, its child for a worker, and the worker's own
// child is blocked waiting for it: SIGKILL on the top ends the whole chain within a second.
TEST_F(ChildProcessTest, AKilledProcessTakesItsChildrenAndTheirChildrenAlong) {
    ChildProcess::Options options;
    options.executable = std::string(VELL_TEST_BIN_DIR) + "/VellChildChainPeer";
    options.arguments = {"2"};
    options.pipeStandardOutput = true;
    ChildProcess top(std::move(options));
    std::vector<pid_t> chain;
    std::string pending;
    char buffer[64];
    while (chain.size() < 3) {
        const ssize_t count = read(top.standardOutput(), buffer, sizeof buffer);
        ASSERT_GT(count, 0) << "the chain ended before it was complete";
        pending.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            chain.push_back(static_cast<pid_t>(std::stol(pending.substr(0, end))));
    }
    ASSERT_EQ(chain[0], top.pid());
    const std::vector<pid_t> below(chain.begin() + 1, chain.end());
    EXPECT_FALSE(std::any_of(below.begin(), below.end(), processGone));

    top.kill();
    ASSERT_TRUE(top.waitForExit(uptimeNow() + 30));
    EXPECT_TRUE(allGoneWithin(below, 1.0)) << "a child outlived the process that started it";
}

// The death signal follows the thread that started a child: a child started from a thread that
// has ended since must still run.
TEST_F(ChildProcessTest, AChildOutlivesTheThreadThatStartedIt) {
    std::unique_ptr<ChildProcess> child;
    std::thread([&] { child = std::make_unique<ChildProcess>(peer({"stall"}, false, false)); }).join();
    ASSERT_TRUE(child);
    usleep(300'000);
    EXPECT_TRUE(child->isRunning());
    EXPECT_FALSE(processGone(child->pid()));
}

} // namespace
} // namespace vell
