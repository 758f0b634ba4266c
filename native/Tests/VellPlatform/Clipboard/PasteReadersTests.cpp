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

// Who looks at the descriptors: this test as it runs, a process of the same user without any
// privilege (root without its capabilities, as the application inside a compositor's user
// namespace is), or another user.
enum class Looker { asWeAre, withoutPrivileges, asAnotherUser };

// Makes this (child) process one of the kind `looker` names, whose descriptors a looker of that
// kind may read, as a program is after its exec.
bool become(Looker looker) {
    if (looker == Looker::withoutPrivileges) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[2]{};
        if (::syscall(SYS_capset, &header, none) != 0) return false;
    }
    if (looker == Looker::asAnotherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
    // A change of user leaves a process not dumpable; an exec makes it dumpable again.
    return looker == Looker::asWeAre || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

// A child process that runs until the case ends, holding the reading end `readEnd` or not, not
// dumpable where asked (then only a process with every privilege it has reads its descriptors, as
// for a program started with more privilege than ours), and made the kind of process `as` names.
// Asked, it hands the reading end to a helper it starts, as wl-paste forks a cat.
class PipeHolder {
  public:
    PipeHolder(int readEnd, bool holds, bool dumpable, Looker as = Looker::asWeAre) {
        if (::pipe2(ask_, O_CLOEXEC) != 0 || ::pipe2(answer_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ask_[1]);
            ::close(answer_[0]);
            if (!holds) ::close(readEnd);
            if (!become(as)) ::_exit(1);
            if (!dumpable) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
            if (!tell(::getpid())) ::_exit(1);
            Looker helperAs{};
            if (::read(ask_[0], &helperAs, sizeof helperAs) != sizeof helperAs) ::_exit(0);
            int helperReady[2];
            if (::pipe2(helperReady, O_CLOEXEC) != 0) ::_exit(1);
            const pid_t helper = ::fork();
            if (helper == 0) {
                const char made = become(helperAs) ? 1 : 0;
                if (::write(helperReady[1], &made, 1) != 1 || made == 0) ::_exit(1);
                for (;;)
                    ::pause();
            }
            ::close(readEnd);
            ::close(helperReady[1]);
            char made = 0;
            const bool ready = helper > 0 && ::read(helperReady[0], &made, 1) == 1 && made == 1;
            if (!tell(ready ? helper : -1)) ::_exit(1);
            if (helper > 0) ::waitpid(helper, nullptr, 0);
            ::_exit(0);
        }
        ::close(ask_[0]);
        ::close(answer_[1]);
        pid_t ready = -1;
        if (pid_ > 0 && ::read(answer_[0], &ready, sizeof ready) != sizeof ready) pid_ = -1;
    }
    ~PipeHolder() {
        if (helper_ > 0) ::kill(helper_, SIGKILL);
        // It ends once its helper has: the helper is reaped.
        if (pid_ > 0 && helper_ <= 0) ::kill(pid_, SIGKILL);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        ::close(ask_[1]);
        ::close(answer_[0]);
    }
    PipeHolder(const PipeHolder&) = delete;
    PipeHolder& operator=(const PipeHolder&) = delete;

    std::optional<RunningProcess> process() const {
        if (pid_ <= 0) return std::nullopt;
        const auto started = processStartTime(pid_);
        if (!started) return std::nullopt;
        return RunningProcess{pid_, *started};
    }

    // Has it start a helper made the kind of process `as` names, which holds the reading end in
    // its place. Back once the helper holds it alone.
    bool startHelper(Looker as) {
        if (pid_ <= 0 || ::write(ask_[1], &as, sizeof as) != sizeof as) return false;
        pid_t helper = -1;
        if (::read(answer_[0], &helper, sizeof helper) != sizeof helper || helper <= 0) return false;
        helper_ = helper;
        return true;
    }

  private:
    // Tells the case which process runs: the holder, or the helper it started.
    bool tell(pid_t pid) const { return ::write(answer_[1], &pid, sizeof pid) == sizeof pid; }

    pid_t pid_ = -1;
    pid_t helper_ = -1;
    int ask_[2]{-1, -1};
    int answer_[2]{-1, -1};
};

// What readByProgram says of `program` and the pipe whose writing end is `fd`, written when the id
// `last` was the last one handed out and at `since`, asked in a child process that first becomes
// `looker`. 'y', 'n', or 'u' where it cannot be told.
char readByProgramAs(Looker looker, int fd, RunningProcess program, pid_t last, double since) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return '?';
    const pid_t child = ::fork();
    if (child == 0) {
        if (!become(looker)) ::_exit(2);
        const std::optional<bool> read = readByProgram(fd, program, last, since);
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
        // No helper: only processes with ids above the last one count as started since.
        EXPECT_EQ(readByProgramAs(c.looker, fds[1], *program, lastProcessId(), continuousNow()), c.expected);
        ::close(fds[1]);
    }
}

// A process started since the write that reads the pipe and is not one the program started (a
// poller's new wl-paste) proves the read is not the program's, also where the program's own
// descriptors are closed to us; one the program started is its helper, and reads for it.
TEST(PipeReaders, AReadByAProcessStartedSinceTheWriteIsTheProgramsOnlyWhereTheProgramStartedIt) {
    const bool root = ::geteuid() == 0;
    enum class Reader { poller, helperWeSee, helperAsTheProgram };
    struct Case {
        const char* what;
        Looker looker;
        bool dumpable; // the program
        Reader reader;
        char expected;
        bool rootOnly;
    };
    const std::vector<Case> cases{
        {"a poller, beside a program we see", Looker::asWeAre, true, Reader::poller, 'n', false},
        {"its helper, from a program we see", Looker::asWeAre, true, Reader::helperAsTheProgram, 'y', false},
        {"a poller, beside a program not dumpable", Looker::withoutPrivileges, false, Reader::poller, 'n', false},
        {"its helper, from a program not dumpable", Looker::withoutPrivileges, false, Reader::helperWeSee, 'y',
         false},
        {"its helper as closed to us as the program", Looker::withoutPrivileges, false,
         Reader::helperAsTheProgram, 'u', false},
        {"a poller, beside another user's program", Looker::asAnotherUser, true, Reader::poller, 'n', true},
        {"its helper, from another user's program", Looker::asAnotherUser, true, Reader::helperWeSee, 'y', true},
        {"its helper as closed to us as another user's program", Looker::asAnotherUser, true,
         Reader::helperAsTheProgram, 'u', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && !root) continue;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        PipeHolder holder(fds[0], c.reader != Reader::poller, c.dumpable);
        const auto program = holder.process();
        ASSERT_TRUE(program);
        // The write comes later than the program's start, by more than its clock tick and the
        // slack the clipboard allows for start times.
        while (continuousNow() < program->started + 0.05)
            ::usleep(1000);
        const pid_t last = lastProcessId();
        const double since = continuousNow() - 0.03;
        std::optional<PipeHolder> poller;
        if (c.reader == Reader::poller)
            poller.emplace(fds[0], true, true, c.looker);
        else
            ASSERT_TRUE(holder.startHelper(c.reader == Reader::helperWeSee ? c.looker : Looker::asWeAre));
        ::close(fds[0]);
        EXPECT_EQ(readByProgramAs(c.looker, fds[1], *program, last, since), c.expected);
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
