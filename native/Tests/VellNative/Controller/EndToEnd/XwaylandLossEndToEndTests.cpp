// A sway session with XWayland whose X server goes away under the application: killed in the
// middle of a paste into xterm, stopped there, or killed while the application sits idle. The
// application runs as on a sway desktop (GDK on Wayland, DISPLAY naming XWayland, where it grabs
// its keys for X11 windows); the toggles come from a second run of the executable with
// --toggle-dictation, as sway's key binding starts it.

#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include "X11Display/X11Connection.hpp"
#include "X11Display/X11ErrorTrap.hpp"

#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

namespace vell::test::endToEnd {
namespace {

constexpr const char* kCopiedBeforeTheLoss = "what the user copied before XWayland went";

// The XWayland processes serving `display` (":1"): sway starts one at the display's first client
// and again at the first client after one ended.
std::vector<pid_t> xwaylandProcesses(const std::string& display) {
    std::vector<pid_t> found;
    std::error_code failed;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", failed)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0 || test::readFile(entry.path() / "comm") != "Xwayland\n") continue;
        std::istringstream words(test::readFile(entry.path() / "cmdline"));
        for (std::string word; std::getline(words, word, '\0');)
            if (word == display) found.push_back(pid);
    }
    return found;
}

// Counts the owner changes of the X selections on a display: on XWayland, sway's bridge takes the
// X clipboard and primary selection each time the Wayland ones change, so a change tells that a
// text was written there. Its connection survives the server's end.
class SelectionOwnerChanges {
  public:
    explicit SelectionOwnerChanges(const std::string& name) : display_(X11Connection::open(name.c_str())) {
        int errorBase = 0;
        if (display_ == nullptr || !XFixesQueryExtension(display_, &eventBase_, &errorBase)) return;
        for (const char* selection : {"CLIPBOARD", "PRIMARY"})
            XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), XInternAtom(display_, selection, False),
                                       XFixesSetSelectionOwnerNotifyMask);
        XSync(display_, False);
    }
    ~SelectionOwnerChanges() {
        if (display_ != nullptr) X11Connection::close(display_);
    }
    SelectionOwnerChanges(const SelectionOwnerChanges&) = delete;
    SelectionOwnerChanges& operator=(const SelectionOwnerChanges&) = delete;

    bool watching() const { return display_ != nullptr && eventBase_ != 0; }
    std::size_t count() {
        while (display_ != nullptr && !X11Connection::lostByNow(display_) && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == eventBase_ + XFixesSelectionNotify) ++changes_;
        }
        return changes_;
    }

  private:
    Display* display_;
    int eventBase_ = 0;
    std::size_t changes_ = 0;
};

class XwaylandLoss : public Dictation {
  protected:
    static void SetUpTestSuite() { test::sharedSwayRunsXWayland() = true; }

    void SetUp() override {
        if (test::sharedSway().xDisplay().empty()) GTEST_SKIP() << "this process's sway runs without XWayland";
        // The seat's keyboard: without one sway gives no window the keyboard focus.
        test::userKeyboard();
        // A write to the microphone's FIFO after the sound server went must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        microphone_ = std::make_unique<PipeMicrophone>(folder_ / "pulse");
        runtimeScript_ = folder_ / "runtime.json";
        prepareUser(runtimeScript_);
        ASSERT_FALSE(HasFatalFailure());
        const fs::path applicationFolder = folder_ / "Quendle";
        layOutApplication(applicationFolder);
        phrase_ = spoken(folder_.path(), kSpokenPhrase);
        executable_ = (applicationFolder / "bin" / "VellNative").string();

        ChildProcess::Options copy;
        copy.executable = "/usr/bin/wl-copy";
        copy.arguments = {"--foreground", kCopiedBeforeTheLoss};
        userClipboard_ = std::make_unique<ChildProcess>(std::move(copy));
        ASSERT_TRUE(pumpUntil([&] { return waylandClipboard() == kCopiedBeforeTheLoss; }, 10));

        ChildProcess::Options options;
        options.environment = sessionEnvironment();
        options.arguments = {"-c", "exec \"$0\" 2>>\"$1\"", executable_, (folder_ / "application-errors").string()};
        options.executable = "/bin/sh";
        application_ = std::make_unique<ChildProcess>(std::move(options));
        ASSERT_TRUE(pumpUntil([&] { return logged("interface_ready") > 0 || !application_->isRunning(); }, 120))
            << "the page never finished loading";
        ASSERT_TRUE(application_->isRunning()) << logText();
    }

    // The session as sway gives it to a GTK application: its windows on Wayland, XWayland's display.
    std::vector<std::string> sessionEnvironment() {
        std::vector<std::string> environment = applicationEnvironment(microphone_->address(), runtimeScript_);
        for (std::string& entry : environment) {
            if (entry.starts_with("DISPLAY=")) entry = "DISPLAY=" + test::sharedSway().xDisplay();
            if (entry == "GDK_BACKEND=x11") entry = "GDK_BACKEND=wayland";
            if (entry.starts_with("XDG_RUNTIME_DIR="))
                entry = "XDG_RUNTIME_DIR=" + test::sharedSway().runtimeFolder().string();
        }
        environment.push_back("WAYLAND_DISPLAY=" + test::sharedSway().display());
        return environment;
    }

    // The executable run again with --toggle-dictation, which hands the toggle to the running copy;
    // `whilePending` runs meanwhile, for as long as it answers true, and then on until the toggle
    // leads to `until` (logged once more than before).
    ::testing::AssertionResult toggle(const std::string& until, const std::function<bool()>& whilePending = {}) {
        if (!application_->isRunning()) return ::testing::AssertionFailure() << "the application ended\n" << logText();
        const std::size_t heardBefore = logged("shortcut_received");
        const std::size_t before = logged(until);
        ChildProcess::Options options;
        options.executable = executable_;
        options.arguments = {"--toggle-dictation"};
        options.environment = sessionEnvironment();
        ChildProcess copy(std::move(options));
        bool pending = static_cast<bool>(whilePending);
        const bool reached = pumpUntil(
            [&] {
                if (pending) pending = whilePending();
                return logged(until) > before || !application_->isRunning();
            },
            120);
        if (!application_->isRunning())
            return ::testing::AssertionFailure() << "the application ended\n"
                                                 << applicationErrors() << "\n"
                                                 << logText();
        if (!reached || logged("shortcut_received") == heardBefore)
            return ::testing::AssertionFailure() << "no " << until << " after the toggle\n" << logText();
        if (!copy.waitForExit(uptimeNow() + 30)) return ::testing::AssertionFailure() << "the second copy never ended";
        return ::testing::AssertionSuccess();
    }

    // Starts a dictation, says the phrase and stops it; `whileDelivering` runs from the stop on,
    // until the dictation completes, for as long as it answers true.
    void dictate(const std::function<bool()>& whileDelivering = {}) {
        ASSERT_TRUE(toggle("audio_start_completed"));
        sayPhrase();
        ASSERT_TRUE(toggle("dictation_completed", whileDelivering));
    }

    json lastCompleted() const {
        json last;
        for (const json& record : logRecords())
            if (record.value("event", "") == "dictation_completed") last = record;
        return last;
    }
    json newestHistoryEntry() const {
        const json history = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
        if (!history.is_array() || history.empty()) return json();
        return *std::max_element(history.begin(), history.end(), [](const json& a, const json& b) {
            return a.value("createdAt", 0.0) < b.value("createdAt", 0.0);
        });
    }
    static std::string trimmed(std::string text) {
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    }

    std::optional<std::string> waylandClipboard() {
        const auto result = test::runProgram("/usr/bin/wl-paste", {"--no-newline"});
        if (result.status != 0) return std::nullopt;
        return result.output;
    }

    // xterm on XWayland with the focus, its program writing what the terminal sends to `input`.
    std::unique_ptr<ChildProcess> openXterm(const fs::path& input) {
        ChildProcess::Options terminal;
        terminal.executable = "/usr/bin/xterm";
        terminal.arguments = {"-e", "sh", "-c", "stty raw; exec cat > '" + input.string() + "'"};
        terminal.environment = test::withTestRunMark({"DISPLAY=" + test::sharedSway().xDisplay(),
                                                      "HOME=" + folder_.path().string(), "LANG=C.UTF-8",
                                                      "PATH=/usr/bin:/bin"});
        auto xterm = std::make_unique<ChildProcess>(std::move(terminal));
        EXPECT_TRUE(pumpUntil([&] { return fs::exists(input) && focusedWindowClass() == "XTerm"; }, 60))
            << "xterm never had the focus";
        return xterm;
    }

    // The X11 class of the window sway gives the keyboard focus; empty for a Wayland window or none.
    static std::string focusedWindowClass() {
        std::string found;
        const std::function<void(const json&)> visit = [&](const json& node) {
            if (!node.is_object()) return;
            if (node.value("focused", false) && node.contains("window_properties") &&
                node["window_properties"].is_object())
                found = node["window_properties"].value("class", "");
            for (const char* key : {"nodes", "floating_nodes"})
                if (node.contains(key) && node[key].is_array())
                    for (const json& child : node[key])
                        visit(child);
        };
        visit(json::parse(test::sharedSway().tree().value_or("null"), nullptr, false));
        return found;
    }

    // Sends `signal` to every XWayland of the session; those it went to.
    static std::vector<pid_t> signalXwayland(int signal) {
        const std::vector<pid_t> running = xwaylandProcesses(test::sharedSway().xDisplay());
        for (const pid_t pid : running)
            ::kill(pid, signal);
        return running;
    }
    // How long `pid` has run, in seconds; none once it is gone.
    static std::optional<double> runningFor(pid_t pid) {
        const std::string line = test::readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = line.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        // The start time, in clock ticks since boot, is the 20th field after the name.
        for (int index = 0; index < 20 && fields >> field;)
            ++index;
        const double started = std::atof(field.c_str()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        return continuousNow() - started;
    }
    // Whether an XWayland of the session has run at least `seconds`.
    static bool xwaylandRunningFor(double seconds) {
        for (const pid_t pid : xwaylandProcesses(test::sharedSway().xDisplay()))
            if (runningFor(pid).value_or(0) >= seconds) return true;
        return false;
    }
    // The session's XWayland processes and how long each has run, for a failure's message.
    static std::string describeXwayland() {
        std::ostringstream text;
        text << "XWayland of " << test::sharedSway().xDisplay() << ":";
        for (const pid_t pid : xwaylandProcesses(test::sharedSway().xDisplay()))
            text << " " << pid << " (" << runningFor(pid).value_or(-1) << " s)";
        return text.str();
    }

    // Whether a client holds the cancel key (Alt+X, the default) on XWayland's root: the server
    // then refuses the same grab to another.
    static bool cancelKeyHeld() {
        Display* display = X11Connection::open(test::sharedSway().xDisplay().c_str());
        if (display == nullptr) return false;
        const Window root = DefaultRootWindow(display);
        const KeyCode key = XKeysymToKeycode(display, XK_x);
        int refusals = 0;
        {
            X11ErrorTrap trap(display);
            XGrabKey(display, key, Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
            refusals = trap.errors();
            XUngrabKey(display, key, Mod1Mask, root);
        }
        X11Connection::close(display);
        return refusals > 0;
    }

    std::string executable_;
    std::unique_ptr<ChildProcess> userClipboard_;
};

// Once the transcript is on the clipboard (sway's bridge took the X selections for it), XWayland
// is killed, or stopped and let go on only once the dictation completed. The application lives
// on and completes the dictation, which History keeps. Where xterm read nothing (gone with its X
// server, or frozen with it), the dictation is delivered as copied and the transcript stays on the
// clipboard for the user to paste, nothing put back over it, as for any paste that was never read;
// where the keys and xterm's read came first, it is pasted and the user's own text comes back.
TEST_F(XwaylandLoss, EndedOrStalledDuringAPasteIntoXtermTheDictationIsKeptAndTheClipboardToo) {
    for (const int signal : {SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
        // sway starts an XWayland again at the first X11 client after one ended: xterm's.
        const fs::path input = folder_ / ("xterm-input-" + std::to_string(signal));
        const auto xterm = openXterm(input);
        ASSERT_FALSE(HasFatalFailure());
        SelectionOwnerChanges owners(test::sharedSway().xDisplay());
        ASSERT_TRUE(owners.watching());
        ASSERT_TRUE(pumpUntil([&] { return waylandClipboard() == kCopiedBeforeTheLoss; }, 10));
        const std::size_t changesBefore = owners.count();
        ASSERT_TRUE(toggle("audio_start_completed"));
        sayPhrase();
        std::vector<pid_t> signalled;
        // A stopped XWayland goes on at the end, whatever happened.
        struct Resume {
            bool stopped;
            ~Resume() {
                if (stopped) signalXwayland(SIGCONT);
            }
        } resume{signal == SIGSTOP};
        ASSERT_TRUE(toggle("dictation_completed", [&] {
            if (owners.count() == changesBefore) return true;
            signalled = signalXwayland(signal);
            return false;
        }));
        ASSERT_FALSE(signalled.empty()) << "the transcript never reached XWayland's selections\n" << logText();
        if (signal == SIGSTOP) signalXwayland(SIGCONT);

        const std::string expected = expectedText();
        const json entry = newestHistoryEntry();
        EXPECT_EQ(trimmed(entry.value("text", "")), trimmed(expected)) << entry.dump();
        const std::string delivery = lastCompleted()["fields"].value("delivery", "");
        EXPECT_EQ(entry.value("wasAutoPasted", false), delivery == "pasted") << entry.dump();
        std::optional<std::string> clipboard;
        if (delivery == "copied") {
            EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == expected; }, 10))
                << clipboard.value_or("<none>");
        } else {
            EXPECT_EQ(delivery, "pasted") << logText();
            EXPECT_EQ(test::readFile(input), expected);
            EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == kCopiedBeforeTheLoss; }, 30))
                << clipboard.value_or("<none>");
        }
        // The user copies again for the next round.
        ChildProcess::Options copy;
        copy.executable = "/usr/bin/wl-copy";
        copy.arguments = {"--foreground", kCopiedBeforeTheLoss};
        userClipboard_ = std::make_unique<ChildProcess>(std::move(copy));
        if (signal == SIGKILL) {
            // The one killed has ended. Another may run already: sway starts one at the next X
            // client's connection, whoever makes it.
            EXPECT_TRUE(pumpUntil(
                [&] {
                    return std::all_of(signalled.begin(), signalled.end(),
                                       [](pid_t pid) { return test::processGone(pid); });
                },
                30))
                << "killed: " << ::testing::PrintToString(signalled) << "; " << describeXwayland();
        }
    }
}

// XWayland killed while the application waits: it lives on, a dictation into a Wayland window
// pastes, and one into xterm on the XWayland sway starts for it afterwards pastes too.
TEST_F(XwaylandLoss, KilledWhileIdleTheApplicationGoesOnPastingIntoWaylandAndTheNextXwayland) {
    // The application's key grabs started it. sway starts no new one after an XWayland that ended
    // within five seconds of its start: this one has run longer, as a session's has.
    ASSERT_TRUE(pumpUntil([&] { return xwaylandRunningFor(6); }, 60)) << "the application never connected to XWayland";
    const std::vector<pid_t> killed = signalXwayland(SIGKILL);
    ASSERT_FALSE(killed.empty());
    // The one killed has ended; sway may have started another already for the next X client.
    ASSERT_TRUE(pumpUntil(
        [&] { return std::all_of(killed.begin(), killed.end(), [](pid_t pid) { return test::processGone(pid); }); },
        30))
        << "killed: " << ::testing::PrintToString(killed) << "; " << describeXwayland();

    test::WaylandWindow notes("org.example.Notes", "Notes");
    ASSERT_TRUE(pumpUntil([&] { return notes.focused(); }, 30)) << "sway never focused the window";
    dictate();
    ASSERT_FALSE(HasFatalFailure());
    const std::string expected = expectedText();
    EXPECT_TRUE(pumpUntil([&] { return notes.said("text " + expected); }, 30))
        << ::testing::PrintToString(notes.lines());
    EXPECT_EQ(lastCompleted()["fields"].value("delivery", ""), "pasted") << logText();
    std::optional<std::string> clipboard;
    EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == kCopiedBeforeTheLoss; }, 30))
        << clipboard.value_or("<none>");
    notes.close();

    const fs::path input = folder_ / "xterm-input";
    const auto xterm = openXterm(input);
    ASSERT_FALSE(HasFatalFailure());
    dictate();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(pumpUntil([&] { return test::readFile(input) == expected; }, 30))
        << "xterm sent \"" << test::readFile(input) << "\"";
    const json entry = newestHistoryEntry();
    EXPECT_EQ(entry.value("application", ""), "XTerm") << entry.dump();
    EXPECT_EQ(entry.value("wasAutoPasted", false), true) << entry.dump();
    EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == kCopiedBeforeTheLoss; }, 30))
        << clipboard.value_or("<none>");
}

// XWayland stopped while the application sits idle, its cancel key grabbed there at the dictation
// before: a press asks that server for the grab, which waits no longer than the bound of an X wait,
// so the recording starts while XWayland is still stopped, without the cancel key this time. The
// dictation is delivered, and once XWayland runs again the next dictation grabs the key again.
TEST_F(XwaylandLoss, StoppedBeforeAPressTheRecordingStartsAndTheNextDictationGrabsTheCancelKeyAgain) {
    test::WaylandWindow notes("org.example.Notes", "Notes");
    ASSERT_TRUE(pumpUntil([&] { return notes.focused(); }, 30)) << "sway never focused the window";
    ASSERT_TRUE(toggle("audio_start_completed"));
    EXPECT_TRUE(cancelKeyHeld()) << "the cancel key was never grabbed on XWayland";
    sayPhrase();
    ASSERT_TRUE(toggle("dictation_completed"));
    const std::string expected = expectedText();
    EXPECT_TRUE(pumpUntil([&] { return notes.said("text " + expected); }, 30))
        << ::testing::PrintToString(notes.lines());

    const std::size_t pastesBefore = notes.linesStartingWith("text ").size();
    ASSERT_FALSE(signalXwayland(SIGSTOP).empty());
    struct Resume {
        bool stopped = true;
        ~Resume() {
            if (stopped) signalXwayland(SIGCONT);
        }
    } resume;
    // The recording must start while XWayland is stopped: toggle() waits for it with XWayland
    // still stopped, and the application would wait on XWayland for as long.
    ASSERT_TRUE(toggle("audio_start_completed"));
    signalXwayland(SIGCONT);
    resume.stopped = false;
    // The grab the stall cut short goes with the old connection, which XWayland closes once it runs.
    EXPECT_TRUE(pumpUntil([&] { return !cancelKeyHeld(); }, 30)) << "the cancel key stayed grabbed";
    sayPhrase();
    ASSERT_TRUE(toggle("dictation_completed"));
    EXPECT_EQ(lastCompleted()["fields"].value("delivery", ""), "pasted") << logText();
    EXPECT_EQ(trimmed(newestHistoryEntry().value("text", "")), trimmed(expected));
    EXPECT_TRUE(pumpUntil([&] { return notes.linesStartingWith("text ").size() > pastesBefore; }, 30))
        << ::testing::PrintToString(notes.lines());

    // XWayland answers again: the cancel key is grabbed there at the next press.
    ASSERT_TRUE(toggle("audio_start_completed"));
    EXPECT_TRUE(cancelKeyHeld()) << "the cancel key was not grabbed again";
    sayPhrase();
    ASSERT_TRUE(toggle("dictation_completed"));
    EXPECT_EQ(lastCompleted()["fields"].value("delivery", ""), "pasted") << logText();
}

} // namespace
} // namespace vell::test::endToEnd
