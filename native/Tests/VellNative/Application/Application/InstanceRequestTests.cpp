// A second start with a dictation argument, forwarded to the copy that runs: this process plays
// the running copy (its delegate holds the lock and listens); the second copy is the real
// application executable.

#include "VellNative/NativeTestSupport.hpp"

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Application/VellApplicationDelegate.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VellNative/Recording/Shortcut/PrivateXServer.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using Request = VellApplicationDelegate::InstanceRequest;

class InstanceRequests : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new test::PrivateXServer; }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static inline test::PrivateXServer* server = nullptr;

    test::TemporaryFolder folder;
    ManualExecutor executor;
    ManualTimerService timers;
    VellApplicationDelegate running{executor, timers};
    std::vector<Request> received;

    void SetUp() override {
        ::chmod(folder.path().c_str(), 0700);
        ASSERT_TRUE(running.acquireSingleInstanceLock(folder.path()));
        ASSERT_TRUE(running.listenForRequests([this](Request request) { received.push_back(request); }));
    }

    // The second copy's exit status; -1 when it did not exit by itself.
    int startSecondCopy(const std::vector<std::string>& arguments) {
        ChildProcess::Options options;
        options.executable = std::string(VELL_APP_DIR) + "/bin/VellNative";
        options.arguments = arguments;
        const fs::path root = folder.path();
        options.environment = std::vector<std::string>{
            "DISPLAY=" + server->name(),
            "HOME=" + root.string(),
            "XDG_RUNTIME_DIR=" + root.string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_STATE_HOME=" + (root / "state").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
        };
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) options.environment->push_back(std::string(name) + "=" + value);
        ChildProcess child(std::move(options));
        // The running copy's loop turns meanwhile, as it would.
        std::optional<ChildProcess::Termination> ended;
        const double deadline = uptimeNow() + 60;
        while (!ended && uptimeNow() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            ended = child.waitForExit(uptimeNow() + 0.05);
        }
        if (!ended || ended->reason != ChildProcess::Termination::Reason::exit) return -1;
        return ended->status;
    }

    void settle(std::size_t count) {
        test::runUntil(nullptr, [&] { return received.size() >= count; });
    }
};

TEST_F(InstanceRequests, DictationArgumentsReachTheRunningCopyAndThePlainStartActivatesIt) {
    EXPECT_EQ(test::modeOf(folder / VellApplicationDelegate::activationSocketName) & 0777, 0600u);
    const std::vector<std::pair<std::vector<std::string>, Request>> cases{
        {{"--toggle-dictation"}, Request::toggleDictation},
        {{"--cancel-dictation"}, Request::cancelDictation},
        {{}, Request::activate},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& [arguments, expected] = cases[index];
        EXPECT_EQ(startSecondCopy(arguments), 0);
        settle(index + 1);
        ASSERT_EQ(received.size(), index + 1);
        EXPECT_EQ(received.back(), expected);
    }
}

// Another user's process that reaches the socket anyway (a folder opened up by mistake) is not
// heard; neither is a line that is not a request.
TEST_F(InstanceRequests, OnlyTheSameUsersWellFormedRequestIsHeard) {
    const fs::path socketPath = folder / VellApplicationDelegate::activationSocketName;
    auto send = [&](const std::string& line, std::optional<uid_t> asUser) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (asUser && ::setuid(*asUser) != 0) ::_exit(2);
            const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
            if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
            const bool written = ::write(descriptor, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::_exit(written ? 0 : 4);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(send("open-the-window-please\n", std::nullopt), 0);
    if (::getuid() == 0) {
        ::chmod(folder.path().c_str(), 0711);
        ::chmod(socketPath.c_str(), 0666);
        EXPECT_EQ(send("toggle-dictation\n", 65534), 0);
    }
    // The same user's request after them is the only one heard.
    EXPECT_EQ(send("cancel-dictation\n", std::nullopt), 0);
    settle(1);
    test::runFor(nullptr, 0.2);
    EXPECT_EQ(received, std::vector<Request>{Request::cancelDictation});
}

} // namespace
} // namespace vell
