// A dictation command whose copy comes to act long after it was started, as one whose process
// stalled on a loaded machine: the real executable, started through a shell that stops itself
// first (so that the process's start time is before the stall) and let go past the bound.

#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include "Application/VellApplicationDelegate.hpp"

#include <sys/file.h>
#include <sys/syscall.h>

namespace vell::test::endToEnd {
namespace {

class StaleDictationCommand : public Dictation {
  protected:
    // The application's executable with `arguments`, its standard error on the test's file. A
    // held copy stops itself until resume() lets it go. The kernel sends a stopped process SIGHUP
    // and SIGCONT when its process group is orphaned (a held copy ended by SIGHUP on a busy
    // machine): while held, the shell ignores the one and stops again after the other, so only
    // resume() decides when it runs.
    std::unique_ptr<ChildProcess> startCopy(const std::vector<std::string>& arguments, bool held = false) {
        ChildProcess::Options options;
        options.executable = "/bin/sh";
        // The shell execs the executable: one process, whose start time is the shell's.
        const fs::path go = folder_ / ("go-" + std::to_string(++copies_));
        const std::string hold = "trap '' HUP; until [ -e \"$1\" ]; do kill -STOP $$; done; trap - HUP; ";
        options.arguments = {"-c", (held ? hold : std::string()) + "shift; exec \"$@\" 2>>\"$0\"",
                             (folder_ / "application-errors").string(), go.string(), executable_.string()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = applicationEnvironment(microphone_->address(), runtimeScript_);
        auto copy = std::make_unique<ChildProcess>(std::move(options));
        goFiles_[copy->pid()] = go;
        return copy;
    }

    static bool stopped(pid_t pid) {
        const std::string line = test::readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'T';
    }

    // Lets a held copy go; how it ended, once it has. None when it has not, or started the
    // application or a dictation instead.
    std::optional<ChildProcess::Termination> resume(ChildProcess& copy) {
        EXPECT_TRUE(pumpUntil([&] { return stopped(copy.pid()); }, 30)) << "the copy was not held";
        const std::size_t started = logged("app_started");
        const std::size_t pressed = logged("shortcut_received");
        test::writeFile(goFiles_.at(copy.pid()), "");
        ::syscall(SYS_pidfd_send_signal, copy.pidfd(), SIGCONT, nullptr, 0);
        pumpUntil(
            [&] {
                return !copy.isRunning() || logged("app_started") > started ||
                       logged("shortcut_received") > pressed;
            },
            120);
        return copy.termination();
    }

    std::vector<json> droppedRequests() const {
        std::vector<json> found;
        for (const json& record : logRecords())
            if (record.value("event", "") == "stale_request_dropped") found.push_back(record["fields"]);
        return found;
    }

    fs::path executable_;
    int copies_ = 0;
    std::map<pid_t, fs::path> goFiles_;
};

// Two presses' copies, both stalled past the bound: the first comes when nothing runs and leaves
// without becoming the running copy (no dictation, no lock held: a plain start after it runs);
// the second comes to that running copy and hands it nothing. Each says so in the support log. A
// fresh press after them reaches the running copy, once.
TEST_F(StaleDictationCommand, ALatePressActsNeitherAloneNorThroughTheRunningCopy) {
    ::signal(SIGPIPE, SIG_IGN);
    microphone_ = std::make_unique<PipeMicrophone>(folder_ / "pulse");
    runtimeScript_ = folder_ / "runtime.json";
    const fs::path applicationFolder = folder_ / "Quendle";
    executable_ = applicationFolder / "bin" / "VellNative";
    // A user who could dictate: a press that acted would start a dictation.
    prepareUser(runtimeScript_);
    layOutApplication(applicationFolder);
    const std::unique_ptr<ChildProcess> alone = startCopy({"--toggle-dictation"}, true);
    const std::unique_ptr<ChildProcess> handed = startCopy({"--toggle-dictation"}, true);
    ASSERT_TRUE(pumpUntil([&] { return stopped(alone->pid()) && stopped(handed->pid()); }, 60))
        << "the copies never stopped\n"
        << applicationErrors();
    // Both started before this: their age is at least the time from here.
    const double startedBy = continuousNow();
    const double bound = VellApplicationDelegate::staleRequestSeconds;
    while (continuousNow() - startedBy < bound + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto aloneEnded = resume(*alone);
    ASSERT_TRUE(aloneEnded.has_value()) << "the late copy did not leave\n"
                                        << logText() << applicationErrors();
    EXPECT_EQ(*aloneEnded, (ChildProcess::Termination{ChildProcess::Termination::Reason::exit, 0}))
        << applicationErrors();
    std::vector<json> dropped = droppedRequests();
    ASSERT_EQ(dropped.size(), 1u) << logText();
    EXPECT_EQ(dropped[0].value("request", ""), "toggle-dictation") << logText();
    EXPECT_GE(std::stoll(dropped[0].value("age_ms", "0")), static_cast<long long>(bound * 1000)) << logText();
    EXPECT_EQ(logged("app_started"), 0u) << logText();
    EXPECT_EQ(logged("recording_requested"), 0u) << logText();
    // No lock held: a plain start becomes the running copy.
    const fs::path lock = home_ / "run" / VellApplicationDelegate::lockFileName;
    if (fs::exists(lock)) {
        const int descriptor = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0) << "the late copy left the lock held";
        ::close(descriptor);
    }
    application_ = startCopy({});
    ASSERT_TRUE(pumpUntil([&] { return logged("interface_ready") > 0 || !application_->isRunning(); }, 120))
        << "the page never finished loading";
    ASSERT_TRUE(application_->isRunning()) << logText() << applicationErrors();

    const auto handedEnded = resume(*handed);
    ASSERT_TRUE(handedEnded.has_value()) << "the late copy did not leave\n"
                                         << logText() << applicationErrors();
    EXPECT_EQ(*handedEnded, (ChildProcess::Termination{ChildProcess::Termination::Reason::exit, 0}))
        << applicationErrors();
    dropped = droppedRequests();
    ASSERT_EQ(dropped.size(), 2u) << logText();
    EXPECT_EQ(dropped[1].value("request", ""), "toggle-dictation") << logText();
    EXPECT_GE(std::stoll(dropped[1].value("age_ms", "0")), static_cast<long long>(bound * 1000)) << logText();

    // A fresh press: its toggle is the only one the running copy hears.
    const std::unique_ptr<ChildProcess> fresh = startCopy({"--toggle-dictation"});
    const auto freshEnded = fresh->waitForExit(uptimeNow() + 120);
    ASSERT_TRUE(freshEnded.has_value());
    EXPECT_EQ(freshEnded->status, 0) << applicationErrors();
    ASSERT_TRUE(pumpUntil([&] { return logged("recording_requested") > 0; }, 30)) << logText();
    pumpUntil([] { return false; }, 1.0);
    EXPECT_EQ(logged("shortcut_received"), 1u) << logText();
    EXPECT_EQ(logged("recording_requested"), 1u) << logText();
    EXPECT_EQ(droppedRequests().size(), 2u) << logText();
    EXPECT_TRUE(application_->isRunning()) << logText() << applicationErrors();

    ::kill(application_->pid(), SIGTERM);
    application_->waitForExit(uptimeNow() + 30);
}

} // namespace
} // namespace vell::test::endToEnd
