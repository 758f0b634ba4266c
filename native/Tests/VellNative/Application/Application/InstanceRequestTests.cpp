// A second start with a dictation argument, forwarded to the copy that runs: this process plays
// the running copy (its delegate holds the lock and listens); the second copy is the real
// application executable.

#include "Support/OtherUsers.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include "Application/VellApplicationDelegate.hpp"
#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VellNative/Recording/Shortcut/PrivateXServer.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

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
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "VELL_TEST_RUN_ID",
                                 "WEBKIT_DISABLE_COMPOSITING_MODE"})
            if (const char* value = std::getenv(name))
                options.environment->push_back(std::string(name) + "=" + value);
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
    if (::getuid() == 0)
        if (const auto reason = test::unreachableByOtherUsers(folder.path())) GTEST_SKIP() << *reason;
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
            const bool written =
                ::write(descriptor, line.data(), line.size()) == static_cast<ssize_t>(line.size());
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

// The descriptors this process has open.
int openDescriptors() {
    int count = -1; // the listing's own
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(listing);
    }
    return count;
}

// This process's limit of open descriptors, set for one test and restored after it.
class DescriptorLimit {
  public:
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool set(rlim_t soft) {
        rlimit limit = saved_;
        limit.rlim_cur = soft;
        return soft <= saved_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    const rlimit& saved() const { return saved_; }

  private:
    rlimit saved_{};
};

sockaddr_un addressOf(const fs::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    return address;
}

// The children below only make system calls: nothing is allocated after the fork.
void setLimit(const rlimit& limit) {
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

double secondsSince(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

// A child that connects over and over for `seconds` and holds what it can, the oldest given up
// first once it holds `holding` (at most 8192); it never sends a byte.
pid_t startFlood(const sockaddr_un& address, const rlimit& limit, std::size_t holding, double seconds) {
    static int held[8192];
    holding = std::min<std::size_t>(holding, std::size(held));
    const pid_t child = ::fork();
    if (child != 0) return child;
    setLimit(limit);
    std::size_t first = 0, count = 0;
    const auto dropOldest = [&] {
        ::close(held[first]);
        first = (first + 1) % holding;
        --count;
    };
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (secondsSince(start) < seconds) {
        if (count == holding) dropOldest();
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (descriptor < 0) {
            if (count == 0) ::_exit(3);
            dropOldest();
            continue;
        }
        if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            held[(first + count) % holding] = descriptor;
            ++count;
        } else {
            ::close(descriptor);
            ::poll(nullptr, 0, 1); // the backlog is full: the listener is behind
        }
    }
    ::_exit(0);
}

// A child that sends `line` as a later copy does; exits 0 when it was written.
pid_t startSender(const sockaddr_un& address, const char* line, const rlimit& limit) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    setLimit(limit);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor < 0) ::_exit(2);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    const auto length = static_cast<ssize_t>(std::strlen(line));
    ::_exit(::write(descriptor, line, static_cast<std::size_t>(length)) == length ? 0 : 4);
}

int waitFor(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// At the usual limit of 1024 open descriptors, a client that opens connections as fast as it can
// and never sends a line holds a few of them at a time, and the request of a real later copy in
// the middle of it is heard.
TEST_F(InstanceRequests, AFloodOfIdleConnectionsHoldsFewDescriptorsAndARequestStillGetsThrough) {
    DescriptorLimit limit;
    if (!limit.set(1024)) GTEST_SKIP() << "the descriptor limit cannot be set to 1024";
    const fs::path socketPath = folder / VellApplicationDelegate::activationSocketName;
    rlimit flooding = limit.saved();
    flooding.rlim_cur = std::min<rlim_t>(flooding.rlim_max, 4096);
    const int before = openDescriptors();
    const sockaddr_un address = addressOf(socketPath);
    const pid_t flood = startFlood(address, flooding, static_cast<std::size_t>(flooding.rlim_cur) - 64, 4.0);

    int most = before;
    std::optional<pid_t> sender;
    const double start = uptimeNow();
    while (uptimeNow() - start < 4.0) {
        test::runFor(nullptr, 0.02);
        most = std::max(most, openDescriptors());
        if (!sender && uptimeNow() - start > 1.5)
            sender = startSender(address, "toggle-dictation\n", flooding);
    }
    EXPECT_EQ(waitFor(flood), 0);
    ASSERT_TRUE(sender);
    EXPECT_EQ(waitFor(*sender), 0);
    test::runUntil(nullptr, [&] { return std::ranges::count(received, Request::toggleDictation) > 0; });
    // The flood's connections still open when it exits end without a line, which is how a plain
    // second copy asks for the window: those few read as activation, depending on how far the
    // loop got before the flood ended. Nothing else may come of the flood.
    std::vector<Request> requests;
    std::ranges::copy_if(received, std::back_inserter(requests),
                         [](Request request) { return request != Request::activate; });
    EXPECT_EQ(requests, std::vector<Request>{Request::toggleDictation});
    EXPECT_LE(received.size() - requests.size(), 16u) << "activations from a flood of connections";
    EXPECT_LT(most - before, 100) << "connections held at once, of a limit of 1024";
}

// Out of descriptors, a connection waits unaccepted and keeps the socket readable: the loop must
// not turn on it without end, and the connection is taken once descriptors are free again.
TEST_F(InstanceRequests, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
    DescriptorLimit limit;
    const fs::path socketPath = folder / VellApplicationDelegate::activationSocketName;
    const rlimit saved = limit.saved();
    // Whatever the tests before opened, no new descriptor fits under this.
    int highest = 0;
    for (int descriptor = 0; descriptor < 65536; ++descriptor)
        if (::fcntl(descriptor, F_GETFD) >= 0) highest = descriptor;
    ASSERT_TRUE(limit.set(static_cast<rlim_t>(highest) + 1));
    std::vector<int> fillers; // the free numbers below it
    for (int descriptor; (descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(descriptor);
    const pid_t sender = startSender(addressOf(socketPath), "cancel-dictation\n", saved);
    EXPECT_EQ(waitFor(sender), 0) << "the request waits in the socket's queue";

    // A tick keeps the loop waking; apart from it, a few wake-ups to try again are all there is.
    const guint tick = g_timeout_add(
        50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    int turns = 0;
    const double start = uptimeNow();
    while (uptimeNow() - start < 1.5) {
        g_main_context_iteration(nullptr, TRUE);
        ++turns;
    }
    g_source_remove(tick);
    EXPECT_LT(turns, 400) << "the loop turned on the waiting connection";
    EXPECT_TRUE(received.empty());

    for (const int descriptor : fillers)
        ::close(descriptor);
    ASSERT_TRUE(limit.set(saved.rlim_cur));
    settle(1);
    EXPECT_EQ(received, std::vector<Request>{Request::cancelDictation});
}

} // namespace
} // namespace vell
