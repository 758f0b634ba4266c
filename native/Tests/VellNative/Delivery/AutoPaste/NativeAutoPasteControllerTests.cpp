// Delivery on a desktop of its own: a private Xvfb with openbox as the window manager, real X
// clients (PasteTarget) as the applications, the real clipboard worker and real key injection.
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp" // before Xlib users: see there

#include "Base/Async/MainExecutor.hpp"
#include "Delivery/NativeAutoPasteController.hpp"
#include "Clipboard/X11SelectionOwner.hpp"

#include "VellNative/NativeTestSupport.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

extern char** environ;

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::runUntil;
using test::TestMainContext;

const std::string kClipboardWorker = std::string(VELL_APP_DIR) + "/bin/VellNativeClipboardWorker";
const std::string kScriptedWorker = std::string(VELL_TEST_BIN_DIR) + "/ScriptedClipboardWorker";
const std::string kPasteTarget = std::string(VELL_TEST_BIN_DIR) + "/PasteTarget";

// A fresh private folder under the temporary directory, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "vell-auto-paste-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const noexcept { return path_; }

  private:
    fs::path path_;
};

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!overrides.contains(text.substr(0, text.find('=')))) result.push_back(text);
    }
    for (const auto& [name, value] : overrides)
        result.push_back(name + "=" + value);
    return result;
}

Window activeWindow(Display* display) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                       0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
    const Window window = count == 1 ? reinterpret_cast<unsigned long*>(data)[0] : None;
    if (data != nullptr) XFree(data);
    return window;
}

// Xvfb, openbox on it, and DISPLAY pointing there for this process and its children.
class Desktop {
  public:
    explicit Desktop(std::vector<std::string> serverArguments = {})
        : server_(std::move(serverArguments)), environment_({{"DISPLAY", server_.name()}}) {
        const fs::path home = folder_.path();
        ChildProcess::Options options;
        options.executable = "/usr/bin/openbox";
        options.arguments = {"--config-file", std::string(VELL_TEST_SOURCE_DIR) + "/openbox-rc.xml"};
        options.environment = environmentWith({{"DISPLAY", server_.name()},
                                               {"HOME", home.string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"XDG_CACHE_HOME", (home / "cache").string()},
                                               {"XDG_DATA_HOME", (home / "data").string()}});
        windowManager_ = std::make_unique<ChildProcess>(std::move(options));
        // Ready once a window of this process has been given the focus: openbox announces itself
        // early in its start-up, and gives no window the focus until the start-up is over. The
        // window stays, as the application's own would (its id is then never handed out again
        // while a stale _NET_ACTIVE_WINDOW may still name it).
        display_ = XOpenDisplay(server_.name().c_str());
        if (display_ == nullptr) throw std::runtime_error("cannot open " + server_.name());
        const Window root = DefaultRootWindow(display_);
        const Window own = XCreateSimpleWindow(display_, root, 0, 0, 50, 50, 0, 0, 0);
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display_, own, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(display_, own);
        const double deadline = uptimeNow() + 30;
        bool ready = false;
        while (!ready && uptimeNow() < deadline) {
            XEvent message{};
            message.xclient.type = ClientMessage;
            message.xclient.window = own;
            message.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
            message.xclient.format = 32;
            message.xclient.data.l[0] = 2;
            XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
            XSync(display_, False);
            ::usleep(50'000);
            ready = activeWindow(display_) == own;
        }
        if (!ready) throw std::runtime_error("openbox did not start");
    }
    ~Desktop() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const std::string& name() const noexcept { return server_.name(); }

  private:
    TemporaryFolder folder_;
    test::PrivateXServer server_;
    test::ScopedEnvironment environment_;
    std::unique_ptr<ChildProcess> windowManager_;
    Display* display_ = nullptr;
};

// A PasteTarget process and the lines it printed.
class PasteTarget {
  public:
    explicit PasteTarget(std::vector<std::string> arguments) {
        ChildProcess::Options options;
        options.executable = kPasteTarget;
        options.arguments = std::move(arguments);
        options.pipeStandardOutput = true;
        process_ = std::make_unique<ChildProcess>(std::move(options));
    }

    pid_t pid() const noexcept { return process_->pid(); }
    void kill() { process_->kill(); }

    // Reads what has arrived, without blocking.
    void pump() {
        for (;;) {
            pollfd item{process_->standardOutput(), POLLIN, 0};
            if (::poll(&item, 1, 0) <= 0) return;
            char buffer[4096];
            const ssize_t count = ::read(process_->standardOutput(), buffer, sizeof buffer);
            if (count <= 0) return;
            pending_.append(buffer, static_cast<std::size_t>(count));
            for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
                lines_.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
        }
    }
    bool said(const std::string& line) {
        pump();
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // What it pasted ("pasted <text>" lines), in order, once `count` have come (or ten seconds
    // passed) while `context` turns: the text is fetched from us when the keystroke is handled.
    std::vector<std::string> pasted(GMainContext* context, std::size_t count) {
        runUntil(context, [&] { return pasted().size() >= count; });
        if (count == 0) test::runFor(context, 0.3);
        return pasted();
    }
    // What it pasted ("pasted <text>" lines), in order.
    std::vector<std::string> pasted() { return linesStartingWith("pasted"); }
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        pump();
        std::vector<std::string> result;
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0) result.push_back(line);
        return result;
    }

  private:
    std::unique_ptr<ChildProcess> process_;
    std::string pending_;
    std::vector<std::string> lines_;
};

// A window of this process, as the application's own windows would be.
class OwnWindow {
  public:
    explicit OwnWindow(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        const Window window =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XClassHint hint{const_cast<char*>("vellnative"), const_cast<char*>("Quendle")};
        XSetClassHint(display_, window, &hint);
        XMapWindow(display_, window);
        // Brought to the front explicitly: a window mapped while the window manager is still
        // starting is not given the focus.
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = window;
        message.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        message.xclient.format = 32;
        message.xclient.data.l[0] = 2;
        XSendEvent(display_, DefaultRootWindow(display_), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &message);
        XSync(display_, False);
    }
    ~OwnWindow() { XCloseDisplay(display_); }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

  private:
    Display* display_;
};

using Outcome = NativeAutoPasteController::Outcome;
using PasteErrorCase = NativeAutoPasteController::PasteErrorCase;

// The controller and everything it runs on, iterated by the test's thread.
class Harness {
  public:
    explicit Harness(std::optional<std::string> pasteboardName = std::nullopt,
                     PasteboardWriter* pasteboard = nullptr, AutoPasteTiming timing = {})
        : executor_(context_.get()), workspace_(context_.get()), owner_("CLIPBOARD"),
          pasteboard_(pasteboard != nullptr ? *pasteboard : owner_),
          controller_(pasteboard_, pasteboardName.value_or("CLIPBOARD"), workspace_,
                      SystemTimerService::uptime(), timing,
                      // Wide limits: a sanitized worker on a loaded machine can miss the real ones,
                      // and no test here is about them.
                      NativeClipboardSnapshotClient(pasteboardName ? kScriptedWorker : kClipboardWorker,
                                                    {.operation = 12, .read = 11.75})) {
        pasteboard_.attach(context_.get());
        if (&pasteboard_ != &owner_) owner_.attach(context_.get());
        controller_.setOnDestinationApplicationChanged(
            [this](const std::optional<RunningApplication>& application) {
                announced.push_back(application ? application->processIdentifier().value_or(0) : -1);
            });
    }
    ~Harness() {
        pasteboard_.attach(nullptr);
        primary_.attach(nullptr);
    }

    // The primary selection too, as the application has it: the Shift+Insert routes write there.
    void withPrimarySelection() {
        primary_.attach(context_.get());
        controller_.setPrimarySelection(primary_, "PRIMARY");
    }

    NativeAutoPasteController& controller() { return controller_; }
    Workspace& workspace() { return workspace_; }
    GMainContext* context() { return context_.get(); }

    // Started, mapped and frontmost, and seen becoming active (a usable one is remembered then);
    // ends with the returned object.
    [[nodiscard]] std::unique_ptr<PasteTarget> start(std::vector<std::string> arguments, bool withPid = true,
                                                     bool usable = true) {
        auto target = std::make_unique<PasteTarget>(std::move(arguments));
        EXPECT_TRUE(runUntil(context(), [&] { return target->said("ready"); }))
            << "the paste target did not start";
        if (withPid) {
            EXPECT_TRUE(waitForFrontmost(target->pid()));
        }
        if (usable) {
            EXPECT_TRUE(runUntil(context(), [&] {
                const auto& latest = controller_.latestExternalApplication();
                return latest && (withPid ? latest->processIdentifier() == target->pid()
                                          : !latest->processIdentifier().has_value());
            })) << "the paste target was not remembered";
        } else {
            test::runFor(context(), 0.3);
        }
        return target;
    }

    bool waitForFrontmost(pid_t pid) {
        return runUntil(context(), [&] {
            const auto front = workspace_.frontmostApplication();
            return front && front->processIdentifier() == pid;
        });
    }
    std::optional<pid_t> frontmostPid() {
        const auto front = workspace_.frontmostApplication();
        return front ? front->processIdentifier() : std::nullopt;
    }

    struct Delivery {
        std::optional<Outcome> outcome;
        std::optional<PasteErrorCase> error;
        bool cancelled = false;
        int commits = 0;
        int notRestored = 0; // reports that the user's clipboard could not be given back
    };

    Delivery deliver(const std::string& text, bool autoPaste = true, bool keepClipboardCopy = false,
                     bool cancelAtCommit = false) {
        Delivery result;
        std::optional<Task<Outcome>> task;
        task = controller_.deliver(
            text, std::nullopt, autoPaste, keepClipboardCopy, [] { return true; },
            [&] {
                ++result.commits;
                if (cancelAtCommit) task->cancel();
            },
            [&] { ++result.notRestored; });
        spawn(executor_, *task);
        EXPECT_TRUE(runUntil(
            context(), [&] { return task->isDone(); }, 30))
            << "the delivery did not finish";
        try {
            result.outcome = task->result();
        } catch (const NativeAutoPasteController::PasteError& error) {
            result.error = error.errorCase();
        } catch (const CancellationError&) {
            result.cancelled = true;
        }
        return result;
    }

    // The clipboard as the real worker reads it: its text, "<empty>" without items, none when it
    // could not be read. The worker is run to its end without the snapshot client's two-second
    // bound (a busy machine may need longer), while the main context turns to answer it when the
    // clipboard is ours.
    std::optional<std::string> clipboard(const std::string& selection = "CLIPBOARD") {
        ChildProcess::Options options;
        options.executable = kClipboardWorker;
        options.arguments = {selection};
        options.pipeStandardOutput = true;
        ChildProcess worker(std::move(options));
        std::string line;
        bool ended = false;
        runUntil(
            context(),
            [&] {
                pollfd item{worker.standardOutput(), POLLIN, 0};
                while (!ended && ::poll(&item, 1, 0) > 0) {
                    char buffer[65536];
                    const ssize_t count = ::read(worker.standardOutput(), buffer, sizeof buffer);
                    if (count <= 0) {
                        ended = true;
                        break;
                    }
                    line.append(buffer, static_cast<std::size_t>(count));
                }
                return ended;
            },
            60);
        EXPECT_TRUE(ended) << "the clipboard worker did not finish";
        if (line.empty() || line.back() != '\n') return std::nullopt;
        line.pop_back();
        try {
            const ClipboardSnapshot snapshot = ClipboardSnapshot::decode(line);
            if (snapshot.items.empty()) return "<empty>";
            const auto& values = snapshot.items[0].values;
            const auto found = values.find("UTF8_STRING");
            if (found == values.end()) return std::nullopt;
            return std::string(found->second.begin(), found->second.end());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::vector<pid_t> announced; // -1: none

  private:
    TestMainContext context_;
    MainExecutor executor_;
    Workspace workspace_;
    X11SelectionOwner owner_;
    X11SelectionOwner primary_{"PRIMARY"};
    PasteboardWriter& pasteboard_;
    NativeAutoPasteController controller_;
};

TEST(NativeAutoPasteController, PastesIntoTheRememberedApplicationAndPutsTheEarlierClipboardBack) {
    Desktop desktop;
    Harness harness;
    const auto owner = harness.start({"--own", "earlier text", "--class", "owner:Owner"});
    const auto target = harness.start({});
    // The application's own window is in front, as when its shortcut was pressed.
    OwnWindow own(desktop.name());
    ASSERT_TRUE(harness.waitForFrontmost(::getpid()));
    ASSERT_TRUE(harness.controller().latestExternalApplication());
    EXPECT_EQ(harness.controller().latestExternalApplication()->processIdentifier(), target->pid());
    EXPECT_EQ(harness.announced, (std::vector<pid_t>{owner->pid(), target->pid()}));

    const auto delivery = harness.deliver("dictated words ");
    EXPECT_EQ(delivery.outcome, Outcome::pasteCommandSent);
    EXPECT_EQ(delivery.commits, 1);
    EXPECT_EQ(target->pasted(harness.context(), 1), std::vector<std::string>{"pasted dictated words "});
    EXPECT_EQ(harness.frontmostPid(), target->pid());
    EXPECT_EQ(harness.clipboard(), "earlier text");
}

TEST(NativeAutoPasteController, ModifiersHeldThroughTheStopDoNotChangeThePasteKeystroke) {
    Desktop desktop;
    Harness harness;
    const auto target = harness.start({});
    OwnWindow own(desktop.name());
    ASSERT_TRUE(harness.waitForFrontmost(::getpid()));
    Display* keyboard = XOpenDisplay(desktop.name().c_str());
    ASSERT_NE(keyboard, nullptr);
    const auto press = [&](const std::vector<KeySym>& keys, bool down) {
        for (const KeySym key : keys)
            XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, key), down ? True : False, CurrentTime);
        XSync(keyboard, False);
    };

    struct Case {
        const char* name;
        std::vector<KeySym> held;
    };
    // Alt stays down when the user lets go of Space last after the dictation shortcut.
    const std::vector<Case> cases = {
        {"Alt from the shortcut", {XK_Alt_L}},
        {"Shift", {XK_Shift_L}},
        {"Shift, Alt and Super", {XK_Shift_R, XK_Alt_L, XK_Super_L}},
        {"Control", {XK_Control_L}},
    };
    std::size_t pastes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        press(c.held, true);
        Window root = None, child = None;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(keyboard, DefaultRootWindow(keyboard), &root, &child, &x, &y, &wx, &wy, &mask);
        ASSERT_NE(mask & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), 0u) << "the keys are held";

        const std::string text = std::string("words with ") + c.name;
        const auto delivery = harness.deliver(text);
        EXPECT_EQ(delivery.outcome, Outcome::pasteCommandSent);
        const auto pasted = target->pasted(harness.context(), ++pastes);
        ASSERT_EQ(pasted.size(), pastes);
        EXPECT_EQ(pasted.back(), "pasted " + text);
        press(c.held, false);
    }
    EXPECT_EQ(target->linesStartingWith("keystroke-with-modifiers"), std::vector<std::string>{});
    XCloseDisplay(keyboard);
}

TEST(NativeAutoPasteController, NoSnapshotIsTakenWhenNothingWouldBeRestored) {
    struct Case {
        const char* name;
        bool autoPaste;
        bool keepClipboardCopy;
        bool withTarget;
        Outcome outcome;
        bool pastes;
    };
    const std::vector<Case> cases = {
        {"auto-paste off", false, false, true, Outcome::disabled, false},
        {"keep a copy", true, true, true, Outcome::pasteCommandSent, true},
        {"no destination", true, false, false, Outcome::noDestination, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        TemporaryFolder folder;
        const fs::path marker = folder.path() / "started";
        // Only a scripted worker leaves a trace of having been started.
        Harness harness("text@" + marker.string());
        std::unique_ptr<PasteTarget> owner, target;
        if (c.withTarget) {
            owner = harness.start({"--own", "earlier text", "--class", "owner:Owner"});
            target = harness.start({});
        }
        OwnWindow own(desktop.name());
        ASSERT_TRUE(harness.waitForFrontmost(::getpid()));

        const auto delivery = harness.deliver("kept words ", c.autoPaste, c.keepClipboardCopy);
        EXPECT_EQ(delivery.outcome, c.outcome);
        EXPECT_EQ(delivery.commits, 1);
        EXPECT_FALSE(fs::exists(marker)) << "a snapshot was taken";
        EXPECT_EQ(delivery.notRestored, 0) << "nothing was to be given back";
        EXPECT_EQ(harness.clipboard(), "kept words ");
        if (target) {
            EXPECT_EQ(target->pasted(harness.context(), c.pastes ? 1 : 0),
                      c.pastes ? std::vector<std::string>{"pasted kept words "} : std::vector<std::string>{});
            // Without a paste nothing else comes to the front.
            EXPECT_EQ(harness.frontmostPid(), c.pastes ? target->pid() : ::getpid());
        }
    }
}

TEST(NativeAutoPasteController, AnApplicationThatWillNotStayInFrontGetsOnlyTheClipboard) {
    Desktop desktop;
    Harness harness;
    const auto target = harness.start({});
    // The system's authorisation prompt keeps the focus to itself; it is never a destination.
    const auto prompt = harness.start(
        {"--class", "universalaccessauthwarn:UniversalAccessAuthWarn", "--steal-focus"}, true, false);
    ASSERT_TRUE(harness.controller().latestExternalApplication());
    EXPECT_EQ(harness.controller().latestExternalApplication()->processIdentifier(), target->pid());
    EXPECT_THAT(harness.announced, ::testing::Not(::testing::Contains(prompt->pid())));

    const auto delivery = harness.deliver("focus words ");
    EXPECT_EQ(delivery.outcome, Outcome::focusChanged);
    EXPECT_EQ(delivery.commits, 1);
    EXPECT_EQ(harness.clipboard(), "focus words ");
    EXPECT_TRUE(target->pasted(harness.context(), 0).empty());
    EXPECT_TRUE(prompt->pasted(harness.context(), 0).empty());
}

TEST(NativeAutoPasteController, TheRestoreFollowsWhatHappenedToTheClipboard) {
    struct Case {
        const char* name;
        std::vector<std::string> owner; // none: the clipboard starts empty
        std::vector<std::string> target;
        bool cancelAtCommit;
        bool pastes;
        std::string finalClipboard;
        bool restored;              // else the user is told the clipboard could not be given back
        bool targetInFront = false; // else the application's own window is
        Outcome outcome = Outcome::pasteCommandSent;
    };
    const std::vector<Case> cases = {
        // Another program copies while the snapshot is taken (a clipboard manager does, with its
        // copy, after every change): that read is stale, and the clipboard is read again.
        {"copied during the snapshot",
         {"--own", "earlier", "--retake-on-request", "later"},
         {},
         false,
         true,
         "later",
         true},
        // A clipboard that changes at every read is not saved.
        {"copied during every snapshot",
         {"--own", "earlier", "--retake-on-every-request", "later"},
         {},
         false,
         true,
         "words ",
         false},
        // The destination copies instead of pasting: its copy wins, and nothing was pasted.
        {"copied during the wait",
         {"--own", "earlier"},
         {"--copy-on-paste", "theirs"},
         false,
         false,
         "theirs",
         true,
         false,
         Outcome::pasteNotRead},
        {"empty clipboard", {}, {}, false, true, "<empty>", true},
        // A slow application still gets the transcript, not the restored clipboard.
        {"slow destination", {"--own", "earlier"}, {"--fetch-delay-ms", "500"}, false, true, "earlier", true},
        {"cancelled during the wait",
         {"--own", "earlier"},
         {"--fetch-delay-ms", "300"},
         true,
         true,
         "earlier",
         true},
        // Pasted where it stands, without an activation.
        {"destination already in front", {"--own", "earlier"}, {}, false, true, "earlier", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        Harness harness;
        std::unique_ptr<PasteTarget> owner;
        if (!c.owner.empty()) {
            std::vector<std::string> arguments = c.owner;
            arguments.insert(arguments.end(), {"--class", "owner:Owner"});
            owner = harness.start(arguments);
        }
        const auto target = harness.start(c.target);
        std::optional<OwnWindow> own;
        if (!c.targetInFront) {
            own.emplace(desktop.name());
            ASSERT_TRUE(harness.waitForFrontmost(::getpid()));
        }

        const auto delivery = harness.deliver("words ", true, false, c.cancelAtCommit);
        EXPECT_EQ(delivery.outcome, c.outcome);
        EXPECT_EQ(delivery.commits, 1);
        if (!c.pastes) {
            EXPECT_TRUE(runUntil(harness.context(), [&] { return target->said("copied"); }));
        }
        EXPECT_EQ(target->pasted(harness.context(), c.pastes ? 1 : 0),
                  c.pastes ? std::vector<std::string>{"pasted words "} : std::vector<std::string>{});
        EXPECT_EQ(harness.clipboard(), c.finalClipboard);
        EXPECT_EQ(delivery.notRestored, c.restored ? 0 : 1);
    }
}

// A destination that never reads the text (it ignores the keys, or a dialog took them) has not
// been pasted into: the transcript stays on the clipboard, and nothing is put back over it,
// whether or not there was something to put back.
TEST(NativeAutoPasteController, APasteNeverReadLeavesTheTranscriptOnTheClipboard) {
    struct Case {
        const char* name;
        std::optional<std::string> worker; // the scripted clipboard worker's script, else the real one
        bool keepClipboardCopy;
    };
    const std::vector<Case> cases = {
        {"the earlier clipboard saved", std::nullopt, false},
        {"the user keeps a copy", std::nullopt, true},
        {"no snapshot came", "exit", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        TemporaryFolder folder;
        Harness harness(c.worker ? std::optional<std::string>(*c.worker + "@" + (folder.path() / "started").string())
                                 : std::nullopt);
        const auto owner = harness.start({"--own", "earlier", "--class", "owner:Owner"});
        const auto target = harness.start({"--ignore-paste"});
        OwnWindow own(desktop.name());
        ASSERT_TRUE(harness.waitForFrontmost(::getpid()));

        const auto delivery = harness.deliver("unread words ", true, c.keepClipboardCopy);
        EXPECT_EQ(delivery.outcome, Outcome::pasteNotRead);
        EXPECT_EQ(delivery.commits, 1);
        EXPECT_EQ(delivery.notRestored, 0) << "nothing was pasted over the user's clipboard";
        EXPECT_TRUE(target->said("ignored")) << "the keys were sent";
        EXPECT_EQ(harness.clipboard(), "unread words ");
    }
}

// GTK asks a new clipboard owner for its types at once, and loses a paste asked for before the
// answer came: the keys wait for that question. Every dictation in a row lands.
TEST(NativeAutoPasteController, TheKeysWaitForTheDestinationsFirstQuestion) {
    Desktop desktop;
    Harness harness;
    const auto owner = harness.start({"--own", "earlier", "--class", "owner:Owner"});
    const auto target = harness.start({"--ask-targets"});
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        const std::string text = "words " + std::to_string(i) + " ";
        const auto delivery = harness.deliver(text);
        EXPECT_EQ(delivery.outcome, Outcome::pasteCommandSent);
        expected.push_back("pasted " + text);
        EXPECT_EQ(target->pasted(harness.context(), expected.size()), expected);
    }
    EXPECT_EQ(harness.clipboard(), "earlier");
}

TEST(NativeAutoPasteController, AClipboardManagerReadingFirstDoesNotBringTheClipboardBackEarly) {
    struct Case {
        const char* name;
        std::vector<std::string> target;
        bool withPid;
    };
    // The destination fetches well after the manager has copied our text; a wide bound, so that
    // only its own read can end the wait.
    const std::vector<Case> cases = {
        {"told by its process", {"--fetch-delay-ms", "1500"}, true},
        {"told by its window's client", {"--fetch-delay-ms", "1500", "--no-pid"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        TemporaryFolder home;
        ChildProcess::Options options;
        options.executable = "/usr/bin/parcellite";
        options.arguments = {"--no-icon"};
        options.environment = environmentWith({{"HOME", home.path().string()},
                                               {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                               {"XDG_DATA_HOME", (home.path() / "data").string()}});
        ChildProcess manager(std::move(options));
        Harness harness(std::nullopt, nullptr, AutoPasteTiming{.restoreBound = 10});
        const auto owner = harness.start({"--own", "earlier", "--class", "owner:Owner"});
        // The manager is watching once it has copied the owner's text.
        ASSERT_TRUE(runUntil(harness.context(), [&] { return owner->said("served"); }))
            << "the clipboard manager never read the clipboard";
        const auto target = harness.start(c.target, c.withPid);
        OwnWindow own(desktop.name());
        ASSERT_TRUE(harness.waitForFrontmost(::getpid()));

        const auto delivery = harness.deliver("words ");
        EXPECT_EQ(delivery.outcome, Outcome::pasteCommandSent);
        EXPECT_EQ(target->pasted(harness.context(), 1), std::vector<std::string>{"pasted words "});
        EXPECT_EQ(harness.clipboard(), "earlier");
        EXPECT_EQ(delivery.notRestored, 0);
    }
}

// A clipboard worker that ends without an answer leaves nothing to give back: the paste goes
// ahead, the transcript stays on the clipboard, and the caller is told.
TEST(NativeAutoPasteController, APasteWithoutASnapshotSaysTheClipboardWasNotGivenBack) {
    Desktop desktop;
    TemporaryFolder folder;
    Harness harness("exit@" + (folder.path() / "started").string());
    int unavailable = 0;
    harness.controller().setOnSnapshotUnavailable([&](NativeAutoPasteController::Saved) { ++unavailable; });
    const auto owner = harness.start({"--own", "earlier", "--class", "owner:Owner"});
    const auto target = harness.start({});
    OwnWindow own(desktop.name());
    ASSERT_TRUE(harness.waitForFrontmost(::getpid()));

    const auto delivery = harness.deliver("words ");
    EXPECT_EQ(delivery.outcome, Outcome::pasteCommandSent);
    EXPECT_EQ(target->pasted(harness.context(), 1), std::vector<std::string>{"pasted words "});
    EXPECT_EQ(unavailable, 1);
    EXPECT_EQ(delivery.notRestored, 1);
    EXPECT_EQ(harness.clipboard(), "words ");
}

// What a program printed, run to its end while `context` turns (it may ask us for a selection).
std::string outputOf(GMainContext* context, const std::string& executable, std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.pipeStandardOutput = true;
    ChildProcess program(std::move(options));
    std::string output;
    bool ended = false;
    runUntil(
        context,
        [&] {
            pollfd item{program.standardOutput(), POLLIN, 0};
            while (!ended && ::poll(&item, 1, 0) > 0) {
                char buffer[4096];
                const ssize_t count = ::read(program.standardOutput(), buffer, sizeof buffer);
                if (count <= 0) {
                    ended = true;
                    break;
                }
                output.append(buffer, static_cast<std::size_t>(count));
            }
            return ended;
        },
        30);
    EXPECT_TRUE(ended) << executable << " did not finish";
    return output;
}

// The window VimRegistry lists for the Vim server `name`, or none.
Window vimServerWindow(Display* display, const std::string& name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "VimRegistry", False), 0, 100000,
                       False, XA_STRING, &type, &format, &count, &after, &data);
    Window found = None;
    const std::string all(data != nullptr ? reinterpret_cast<const char*>(data) : "", data != nullptr ? count : 0);
    if (data != nullptr) XFree(data);
    std::istringstream entries(all);
    for (std::string entry; std::getline(entries, entry, '\0');) {
        const std::size_t space = entry.find(' ');
        if (space != std::string::npos && entry.substr(space + 1) == name)
            found = static_cast<Window>(std::stoul(entry.substr(0, space), nullptr, 16));
    }
    return found;
}

// Editors whose Control+V edits get Shift+Insert with the transcript in both selections where
// that pastes at the cursor, and nothing where it would not (the transcript only copied); the
// xterm and an ordinary application as before. Each: what arrived, where, and that the document
// holds nothing else. gvim is asked through its own client (--remote-expr), which waits for the
// editor's answer; Emacs writes its buffer, point, mark, window start and mode after each command.
TEST(NativeAutoPasteController, EditorsAreGivenAKeyThatPastesOrOnlyTheClipboard) {
    enum class Program { xterm, ordinary, gvim, emacs };
    struct Case {
        const char* name;
        Program program;
        std::vector<std::string> vimSetup; // gvim's --cmd and -c arguments
        Outcome outcome;
        std::string document; // what the document holds afterwards
        std::string vimMode = {}; // none: gvim does not answer (busy, or a dialog in front)
        bool dialog = false;
        bool minibuffer = false; // Emacs reads a line in the minibuffer
    };
    constexpr const char* kText = "dictated words ";
    const std::string document = "line one\nline two\nline three";
    const std::string pastedDocument = std::string("line one\nlin") + kText + "e two\nline three";
    // Debian's system vimrc maps Shift+Insert to <MiddleMouse> in every mode; Vim itself maps
    // nothing, and its Insert mode then inserts the key's name.
    const std::vector<std::string> debianMapping = {"--cmd", "map <S-Insert> <MiddleMouse>", "--cmd",
                                                    "map! <S-Insert> <MiddleMouse>"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"xterm", Program::xterm, {}, Outcome::pasteCommandSent, kText},
        {"an ordinary application", Program::ordinary, {}, Outcome::pasteCommandSent, kText},
        {"gvim in Insert mode", Program::gvim, with(debianMapping, {"-c", "startinsert"}), Outcome::pasteCommandSent,
         pastedDocument, "i"},
        {"gvim in Normal mode", Program::gvim, debianMapping, Outcome::noDestination, document, "n"},
        {"gvim in Replace mode", Program::gvim, with(debianMapping, {"-c", "startreplace"}), Outcome::noDestination,
         document, "R"},
        {"gvim in Insert mode, the key unmapped", Program::gvim, {"-c", "startinsert"}, Outcome::noDestination,
         document, "i"},
        // No answer: a loop that never waits for a key, a dialog (its own window) in front.
        {"gvim busy", Program::gvim, with(debianMapping, {"-c", "startinsert | while 1 | endwhile"}),
         Outcome::noDestination, document},
        {"gvim with a dialog in front", Program::gvim,
         with(debianMapping, {"-c", "startinsert | call confirm('Go on?', \"&Yes\\n&No\")"}), Outcome::noDestination,
         document, {}, true},
        {"Emacs", Program::emacs, {}, Outcome::pasteCommandSent, pastedDocument},
        {"Emacs at a minibuffer prompt", Program::emacs, {}, Outcome::pasteCommandSent, document, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.program == Program::emacs && !fs::exists("/usr/bin/emacs")) {
            std::cout << "Emacs is not installed: its case is skipped\n";
            continue;
        }
        if (c.program == Program::gvim && !fs::exists("/usr/bin/gvim")) {
            std::cout << "gvim is not installed: its case is skipped\n";
            continue;
        }
        Desktop desktop;
        TemporaryFolder folder;
        Harness harness;
        harness.withPrimarySelection();
        const auto owner = harness.start({"--own", "earlier", "--class", "owner:Owner"});
        // The user's primary selection, held by another client (xclip stays to serve it).
        test::writeFile(folder.path() / "selection", "earlier selection");
        ChildProcess::Options selecting;
        selecting.executable = "/bin/sh";
        selecting.arguments = {"-c", "exec xclip -quiet -selection primary -i < '" +
                                         (folder.path() / "selection").string() + "' > /dev/null"};
        ChildProcess selectionOwner(std::move(selecting));
        ASSERT_TRUE(runUntil(harness.context(), [&] { return harness.clipboard("PRIMARY") == "earlier selection"; }, 30));
        const fs::path file = folder.path() / "document";
        const fs::path report = folder.path() / "report";
        const std::string server = "VELLTEST";
        std::unique_ptr<PasteTarget> ordinary;
        std::unique_ptr<ChildProcess> program;
        ChildProcess::Options options;
        options.environment = environmentWith({{"HOME", folder.path().string()},
                                               {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                               {"XDG_CACHE_HOME", (folder.path() / "cache").string()},
                                               {"NO_AT_BRIDGE", "1"},
                                               {"LANG", "C.UTF-8"}});
        if (c.program == Program::ordinary) {
            ordinary = harness.start({});
        } else if (c.program == Program::xterm) {
            options.executable = "/usr/bin/xterm";
            options.arguments = {"-e", "sh", "-c", "stty raw; exec cat > '" + file.string() + "'"};
        } else if (c.program == Program::gvim) {
            test::writeFile(file, document + "\n");
            options.executable = "/usr/bin/gvim";
            options.arguments = {"-f", "-u", "NONE", "-U", "NONE", "-N", "-n", "-i", "NONE", "--servername", server,
                                 "-c", "call cursor(2, 4)"};
            options.arguments.insert(options.arguments.end(), c.vimSetup.begin(), c.vimSetup.end());
            options.arguments.push_back(file.string());
        } else {
            // One line each: the current buffer's name, its text, point, whether the region is
            // active, the window's start, the major mode, and the document's text.
            test::writeFile(folder.path() / "report.el",
                            "(defun vell-report ()\n"
                            "  (let* ((print-escape-newlines t)\n"
                            "         (state (mapconcat (lambda (field) (format \"%S\" field))\n"
                            "                  (list (buffer-name) (buffer-substring-no-properties (point-min) (point-max))\n"
                            "                        (point) mark-active (window-start) major-mode\n"
                            "                        (with-current-buffer \"document\"\n"
                            "                          (buffer-substring-no-properties (point-min) (point-max))))\n"
                            "                  \"\\n\")))\n"
                            "    (with-temp-file \"" + report.string() + ".new\" (insert state))\n"
                            "    (rename-file \"" + report.string() + ".new\" \"" + report.string() + "\" t)))\n"
                            // Once start-up has shown its own buffer.
                            "(add-hook 'emacs-startup-hook\n"
                            "  (lambda ()\n"
                            "    (switch-to-buffer (get-buffer-create \"document\"))\n"
                            "    (insert \"line one\\nline two\\nline three\")\n"
                            "    (goto-char (point-min)) (forward-line 1) (forward-char 3)\n"
                            "    (add-hook 'post-command-hook #'vell-report)\n"
                            "    (add-hook 'minibuffer-setup-hook #'vell-report)\n"
                            "    (vell-report)\n" +
                                (c.minibuffer ? "    (run-with-timer 0 nil (lambda () (read-string \"Prompt: \")))\n" : "") +
                                "))\n");
            options.executable = "/usr/bin/emacs";
            options.arguments = {"-Q", "-l", (folder.path() / "report.el").string()};
        }
        if (!options.executable.empty()) program = std::make_unique<ChildProcess>(std::move(options));
        const pid_t pid = ordinary ? ordinary->pid() : program->pid();
        ASSERT_TRUE(harness.waitForFrontmost(pid)) << "the destination never had the focus";
        const auto vim = [&](const std::string& expression) {
            return outputOf(harness.context(), "/usr/bin/gvim", {"--servername", server, "--remote-expr", expression});
        };
        // Ready: xterm's program has started, gvim answers in the mode set up, Emacs has reported.
        if (c.program == Program::xterm) {
            ASSERT_TRUE(runUntil(harness.context(), [&] { return fs::exists(file); }, 30));
        }
        if (c.program == Program::gvim && !c.vimMode.empty()) {
            ASSERT_TRUE(runUntil(harness.context(), [&] { return vim("mode(1)") == c.vimMode + "\n"; }, 30));
        }
        if (c.program == Program::gvim && c.vimMode.empty()) {
            Display* display = XOpenDisplay(desktop.name().c_str());
            ASSERT_NE(display, nullptr);
            EXPECT_TRUE(runUntil(
                harness.context(),
                [&] {
                    const Window registered = vimServerWindow(display, server);
                    const Window active = activeWindow(display);
                    Window owner = None;
                    if (c.dialog && active != None) XGetTransientForHint(display, active, &owner);
                    return registered != None && (c.dialog ? owner == registered : active == registered);
                },
                30))
                << "gvim did not come up as set up";
            XCloseDisplay(display);
        }
        const auto emacsState = [&] {
            std::vector<std::string> fields;
            std::istringstream lines(test::readFile(report));
            for (std::string line; std::getline(lines, line);)
                fields.push_back(line);
            return fields;
        };
        if (c.program == Program::emacs) {
            ASSERT_TRUE(runUntil(
                harness.context(),
                [&] {
                    const auto fields = emacsState();
                    return !fields.empty() && fields[0] == (c.minibuffer ? "\" *Minibuf-1*\"" : "\"document\"");
                },
                30));
        }
        const std::vector<std::string> emacsBefore =
            c.program == Program::emacs ? emacsState() : std::vector<std::string>{};
        ASSERT_TRUE(runUntil(harness.context(), [&] {
            const auto& latest = harness.controller().latestExternalApplication();
            return latest && latest->processIdentifier() == pid;
        }));
        // The application's own window is in front, as when its shortcut was pressed.
        OwnWindow own(desktop.name());
        ASSERT_TRUE(harness.waitForFrontmost(::getpid()));

        const auto delivery = harness.deliver(kText);
        EXPECT_EQ(delivery.outcome, c.outcome);
        EXPECT_EQ(delivery.commits, 1);
        const bool pasted = c.outcome == Outcome::pasteCommandSent;
        EXPECT_EQ(harness.clipboard(), pasted ? std::string("earlier") : std::string(kText));
        // Given back after a paste; never taken where the transcript was only copied.
        EXPECT_EQ(harness.clipboard("PRIMARY"), "earlier selection");
        switch (c.program) {
        case Program::xterm:
            EXPECT_TRUE(runUntil(harness.context(), [&] { return test::readFile(file) == c.document; }, 30))
                << "xterm sent \"" << test::readFile(file) << "\"";
            break;
        case Program::ordinary:
            EXPECT_EQ(ordinary->pasted(harness.context(), 1), std::vector<std::string>{"pasted " + c.document});
            break;
        case Program::gvim:
            if (c.vimMode.empty()) break;
            // The mode as it was, and nothing but the transcript at the cursor (or nothing at all).
            EXPECT_EQ(vim("mode(1)"), c.vimMode + "\n");
            EXPECT_EQ(vim("join(getline(1, '$'), \"\\n\")"), c.document + "\n");
            EXPECT_EQ(vim("&modified"), pasted ? "1\n" : "0\n");
            break;
        case Program::emacs: {
            // Inserted at point, point after it, no region, no scroll, the same mode: a yank. At a
            // prompt, into the minibuffer, and the document as it was.
            const std::string escapedDocument = "\"line one\\nline two\\nline three\"";
            const std::string before = c.minibuffer ? "\"Prompt: \"" : escapedDocument;
            const std::string after = c.minibuffer ? std::string("\"Prompt: ") + kText + "\""
                                                   : std::string("\"line one\\nlin") + kText + "e two\\nline three\"";
            const long point = c.minibuffer ? 9 : 13;
            ASSERT_EQ(emacsBefore.size(), 7u);
            EXPECT_EQ(emacsBefore[1], before);
            EXPECT_EQ(emacsBefore[2], std::to_string(point));
            EXPECT_EQ(emacsBefore[3], "nil");
            EXPECT_EQ(emacsBefore[6], escapedDocument);
            std::vector<std::string> expected = emacsBefore;
            expected[1] = after;
            expected[2] = std::to_string(point + static_cast<long>(std::strlen(kText)));
            if (!c.minibuffer) expected[6] = after;
            EXPECT_TRUE(runUntil(harness.context(), [&] { return emacsState() != emacsBefore; }, 30));
            EXPECT_EQ(emacsState(), expected);
            break;
        }
        }
    }
}

// Where the paste keys read the primary selection (the xterm family), it is saved too, and each
// selection whose snapshot did not come is told apart, so that the loss of either can be logged.
TEST(NativeAutoPasteController, EachSelectionThatCouldNotBeSavedIsTold) {
    using Saved = NativeAutoPasteController::Saved;
    struct Case {
        const char* clipboardWorker; // the scripted worker's mode for each selection
        const char* primaryWorker;
        std::vector<Saved> unavailable;
    };
    for (const Case& c : {Case{"exit", "exit", {Saved::clipboard, Saved::primarySelection}},
                          Case{"text", "exit", {Saved::primarySelection}},
                          Case{"exit", "text", {Saved::clipboard}}}) {
        SCOPED_TRACE(std::string(c.clipboardWorker) + " " + c.primaryWorker);
        Desktop desktop;
        TemporaryFolder folder;
        Harness harness(std::string(c.clipboardWorker) + "@" + (folder.path() / "clipboard").string());
        X11SelectionOwner primary("PRIMARY");
        primary.attach(harness.context());
        harness.controller().setPrimarySelection(primary, std::string(c.primaryWorker) + "@" +
                                                              (folder.path() / "primary").string());
        std::vector<Saved> unavailable;
        harness.controller().setOnSnapshotUnavailable([&](Saved saved) { unavailable.push_back(saved); });
        const auto target = harness.start({"--class", "xterm:XTerm"});
        OwnWindow own(desktop.name());
        ASSERT_TRUE(harness.waitForFrontmost(::getpid()));

        // The target takes only Control+V: Shift+Insert goes unread, and nothing is put back.
        const auto delivery = harness.deliver("words ");
        EXPECT_EQ(delivery.outcome, Outcome::pasteNotRead);
        EXPECT_EQ(unavailable, c.unavailable);
        EXPECT_TRUE(std::filesystem::exists(folder.path() / "primary")) << "the primary selection was not saved";
    }
}

// Stands in for a pasteboard that refuses the text after giving up what it held, which an X
// server cannot be made to do: it takes the selection with nothing on it and reports failure.
class FakeRefusingPasteboard final : public PasteboardWriter {
  public:
    FakeRefusingPasteboard() : real_("CLIPBOARD") {}
    void attach(GMainContext* context) override { real_.attach(context); }
    bool writeText(std::string_view) override {
        real_.writeItems({Item{}});
        return false;
    }
    bool writeItems(const std::vector<Item>& items) override { return real_.writeItems(items); }
    void clear() override { real_.clear(); }
    std::uint64_t changeCount() override { return real_.changeCount(); }
    void setOnTextServed(std::function<void()> onTextServed, Reader reader) override {
        real_.setOnTextServed(std::move(onTextServed), reader);
    }
    void setOnAsked(std::function<void()> onAsked, Reader reader) override {
        real_.setOnAsked(std::move(onAsked), reader);
    }
    bool tellsReadersApart() const override { return real_.tellsReadersApart(); }

  private:
    X11SelectionOwner real_;
};

TEST(NativeAutoPasteController, ARefusedWriteLeavesTheEarlierClipboard) {
    Desktop desktop;
    FakeRefusingPasteboard pasteboard;
    Harness harness(std::nullopt, &pasteboard);
    const auto owner = harness.start({"--own", "earlier text", "--class", "owner:Owner"});
    const auto target = harness.start({});
    OwnWindow own(desktop.name());
    ASSERT_TRUE(harness.waitForFrontmost(::getpid()));

    const auto delivery = harness.deliver("lost words ");
    EXPECT_EQ(delivery.error, PasteErrorCase::clipboardUnavailable);
    EXPECT_EQ(delivery.commits, 0);
    EXPECT_TRUE(target->pasted(harness.context(), 0).empty());
    EXPECT_EQ(harness.clipboard(), "earlier text");
}

TEST(NativeAutoPasteController, WithoutKeyInjectionTheTextIsOnlyCopied) {
    Desktop desktop({"-extension", "XTEST"});
    Harness harness;
    const auto target = harness.start({});
    const auto delivery = harness.deliver("plain words ");
    EXPECT_EQ(delivery.outcome, Outcome::accessibilityUnavailable);
    EXPECT_EQ(delivery.commits, 1);
    EXPECT_EQ(harness.clipboard(), "plain words ");
    EXPECT_TRUE(target->pasted(harness.context(), 0).empty());
}

TEST(NativeAutoPasteController, ACancelledOrReplacedDictationWritesNothing) {
    Desktop desktop;
    Harness harness;
    const auto owner = harness.start({"--own", "earlier text"});
    Task<Outcome> task = harness.controller().deliver(
        "stale words ", std::nullopt, true, false, [] { return false; },
        [] { ADD_FAILURE() << "committed"; });
    MainExecutor executor(harness.context());
    spawn(executor, task);
    ASSERT_TRUE(runUntil(harness.context(), [&] { return task.isDone(); }));
    EXPECT_THROW(task.result(), CancellationError);
    EXPECT_EQ(harness.clipboard(), "earlier text");
}

TEST(NativeAutoPasteController, TheRememberedApplicationEndingIsAnnounced) {
    struct Case {
        const char* name;
        bool withPid;
        bool another;
    };
    const std::vector<Case> cases = {
        {"another application in front", true, true},
        {"nothing left", true, false},
        {"a window without a process", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        Harness harness;
        std::unique_ptr<PasteTarget> other;
        if (c.another) other = harness.start({"--class", "other:Other"});
        std::vector<std::string> arguments;
        if (!c.withPid) arguments.push_back("--no-pid");
        auto target = harness.start(arguments, c.withPid);
        const std::size_t before = harness.announced.size();
        target->kill();
        const pid_t expected = c.another ? other->pid() : -1;
        EXPECT_TRUE(runUntil(
            harness.context(),
            [&] { return harness.announced.size() > before && harness.announced.back() == expected; }))
            << "announced: " << ::testing::PrintToString(harness.announced);
        const auto& latest = harness.controller().latestExternalApplication();
        EXPECT_EQ(latest.has_value(), c.another);
        if (latest) {
            EXPECT_EQ(latest->processIdentifier(), other->pid());
        }
    }
}

} // namespace
} // namespace vell
