// Who reads a paste: the processes holding a pipe's reading end, and the X11 clients that ask for a
// selection, with real processes, pipes and the test's X server.

#include "Clipboard/PipeReaders.hpp"
#include "Clipboard/X11SelectionRequests.hpp"

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/ProcessStart.hpp"

#include <gtest/gtest.h>
// After GoogleTest, whose own None the X headers' macro would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vell {
namespace {

// A child process that runs until the case ends, holding the reading end `readEnd` or not, and
// not dumpable where asked (then only a process with every privilege it has reads its
// descriptors, as for a program started with more privilege than ours).
class PipeHolder {
  public:
    PipeHolder(int readEnd, bool holds, bool dumpable) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!holds) ::close(readEnd);
            if (!dumpable) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
            const char byte = 'x';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        if (pid_ > 0 && ::read(ready[0], &byte, 1) != 1) pid_ = -1;
        ::close(ready[0]);
    }
    ~PipeHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PipeHolder(const PipeHolder&) = delete;
    PipeHolder& operator=(const PipeHolder&) = delete;

    std::optional<RunningProcess> process() const {
        if (pid_ <= 0) return std::nullopt;
        const auto started = processStartTime(pid_);
        if (!started) return std::nullopt;
        return RunningProcess{pid_, *started};
    }

  private:
    pid_t pid_ = -1;
};

// Who looks at the descriptors: this test as it runs, a process of the same user without any
// privilege (root without its capabilities, as the application inside a compositor's user
// namespace is), or another user.
enum class Looker { asWeAre, withoutPrivileges, asAnotherUser };

// What readByProgram says of `program` and the pipe whose writing end is `fd`, asked in a child
// process that first becomes `looker`. 'y', 'n', or 'u' where it cannot be told.
char readByProgramAs(Looker looker, int fd, RunningProcess program) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return '?';
    const pid_t child = ::fork();
    if (child == 0) {
        if (looker == Looker::withoutPrivileges) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[2]{};
            if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
        }
        if (looker == Looker::asAnotherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // No helper: only processes with ids above the last one count as started since.
        const std::optional<bool> read = readByProgram(fd, program, lastProcessId(), continuousNow());
        const char verdict = !read ? 'u' : *read ? 'y' : 'n';
        ::_exit(::write(answer[1], &verdict, 1) == 1 ? 0 : 4);
    }
    ::close(answer[1]);
    char verdict = '?';
    if (child < 0 || ::read(answer[0], &verdict, 1) != 1) verdict = '?';
    ::close(answer[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return verdict;
}

// A program whose descriptors are closed to us may read the pipe or not: that cannot be told, and
// is never taken for "not read".
TEST(PipeReaders, AProgramWhoseDescriptorsAreClosedToUsIsUnknownNotUnread) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        Looker looker;
        bool holds;
        bool dumpable;
        char expected;
        bool rootOnly;
    };
    const std::vector<Case> cases{
        {"it reads", Looker::asWeAre, true, true, 'y', false},
        {"it does not read", Looker::asWeAre, false, true, 'n', false},
        {"not dumpable, reading", Looker::withoutPrivileges, true, false, 'u', false},
        {"not dumpable, not reading", Looker::withoutPrivileges, false, false, 'u', false},
        // The same user with privileges the looker lacks: /proc lists its descriptors, but none
        // of their links can be read.
        {"root with its capabilities, reading", Looker::withoutPrivileges, true, true, 'u', true},
        {"another user's, reading", Looker::asAnotherUser, true, true, 'u', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && !root) continue;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const PipeHolder holder(fds[0], c.holds, c.dumpable);
        ::close(fds[0]);
        const auto program = holder.process();
        ASSERT_TRUE(program);
        EXPECT_EQ(readByProgramAs(c.looker, fds[1], *program), c.expected);
        ::close(fds[1]);
    }
}

// The test's X server with RECORD and X-Resource (Xvfb has both).
class X11SelectionAskers : public ::testing::Test {
  protected:
    void SetUp() override {
        client = XOpenDisplay(nullptr);
        ASSERT_NE(client, nullptr) << "no X display";
        window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 1, 1, 0, 0, 0);
        watch = X11SelectionRequests::open("CLIPBOARD", {"UTF8_STRING", "text/plain;charset=utf-8"});
        ASSERT_NE(watch, nullptr) << "the X server has no RECORD or no X-Resource 1.2";
    }
    void TearDown() override {
        watch.reset();
        if (client != nullptr) XCloseDisplay(client);
    }

    void ask(const char* selection, const char* target) {
        XConvertSelection(client, XInternAtom(client, selection, False), XInternAtom(client, target, False),
                          XInternAtom(client, "VELL_TEST_PROPERTY", False), window, CurrentTime);
        XSync(client, False);
    }

    Display* client = nullptr;
    Window window = None;
    std::unique_ptr<X11SelectionRequests> watch;
};

TEST_F(X11SelectionAskers, NamesTheClientsThatAskedForTheSelectionsDataSinceTheLastForget) {
    const X11SelectionRequests::Asker self{watch->clientOf(window), ::getpid()};
    ASSERT_NE(self.client, 0u);
    // Only a request for the selection's data in one of the watched types is an asker's.
    const std::vector<std::tuple<const char*, const char*, bool>> requests{
        {"CLIPBOARD", "UTF8_STRING", true},
        {"CLIPBOARD", "text/plain;charset=utf-8", true},
        {"CLIPBOARD", "TARGETS", false},
        {"CLIPBOARD", "image/png", false},
        {"PRIMARY", "UTF8_STRING", false},
    };
    for (const auto& [selection, target, counted] : requests) {
        SCOPED_TRACE(std::string(selection) + " " + target);
        watch->forget();
        ask(selection, target);
        EXPECT_EQ(watch->askers(), counted ? std::vector<X11SelectionRequests::Asker>{self}
                                           : std::vector<X11SelectionRequests::Asker>{});
    }
    // Asked before the forget: forgotten.
    ask("CLIPBOARD", "UTF8_STRING");
    watch->forget();
    EXPECT_TRUE(watch->askers().empty());

    // Another program, named by its own process: xclip waits for an owner that never answers.
    XSetSelectionOwner(client, XInternAtom(client, "CLIPBOARD", False), window, CurrentTime);
    XSync(client, False);
    ChildProcess::Options options;
    options.executable = "/usr/bin/xclip";
    options.arguments = {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"};
    ChildProcess xclip(std::move(options));
    std::vector<X11SelectionRequests::Asker> askers;
    for (const double deadline = uptimeNow() + 20; askers.empty() && uptimeNow() < deadline;) {
        askers = watch->askers();
        if (askers.empty()) ::usleep(20'000);
    }
    ASSERT_EQ(askers.size(), 1u);
    EXPECT_EQ(askers[0].process, xclip.pid());
    EXPECT_NE(askers[0].client, self.client);
}

} // namespace
} // namespace vell
