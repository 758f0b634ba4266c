// From a recognized transcript in hand to pasted text: the transcript pipeline, then a delivery
// through the auto-paste controller on a desktop of its own (Xvfb with openbox): the real
// clipboard worker's snapshot, the write, the XTest paste into a PasteTarget in front, and the
// restore once the target has fetched the text (target: median under 50 ms). The waits the
// delivery keeps by design (120 ms settle before the keystroke, 180 ms least wait before the
// restore) are zeroed here and reported aside as "designed_wait_ms".
// Needs Xvfb and openbox (scripts/setup installs both) and the test programs built beside it.
#include "Base/Async/MainExecutor.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Signals.hpp"
#include "NativeAutoPasteController.hpp"
#include "Text/VellTranscriptPipeline.hpp"
#include "X11Selection/X11SelectionOwner.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <glib.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Reads the lines a child prints, without blocking.
class Lines {
  public:
    explicit Lines(int fd) : fd_(fd) {}
    bool saw(const std::string& prefix) {
        for (;;) {
            pollfd item{fd_, POLLIN, 0};
            if (::poll(&item, 1, 0) <= 0) break;
            char buffer[4096];
            const ssize_t count = ::read(fd_, buffer, sizeof buffer);
            if (count <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(count));
        }
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (it->rfind(prefix, 0) == 0) {
                lines_.erase(it);
                return true;
            }
        }
        return false;
    }

  private:
    int fd_;
    std::string pending_;
    std::vector<std::string> lines_;
};

// Iterates the context until `done` answers true (asked once per turn: it may consume what it
// found) or the time is up.
bool runUntil(GMainContext* context, const std::function<bool()>& done, double seconds = 10) {
    const double deadline = vell::uptimeNow() + seconds;
    for (;;) {
        if (done()) return true;
        if (vell::uptimeNow() >= deadline) return false;
        if (!g_main_context_iteration(context, FALSE)) ::usleep(1'000);
    }
}

std::unique_ptr<vell::ChildProcess> spawnChild(const std::string& executable,
                                               std::vector<std::string> arguments, bool pipeOutput = false) {
    vell::ChildProcess::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.pipeStandardOutput = pipeOutput;
    return std::make_unique<vell::ChildProcess>(std::move(options));
}

// A private Xvfb (its display in DISPLAY from then on) with openbox on it.
struct PrivateDesktop {
    std::unique_ptr<vell::ChildProcess> server;
    std::unique_ptr<vell::ChildProcess> windowManager;
    std::string home;

    bool start() {
        server = spawnChild("/usr/bin/Xvfb",
                            {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, true);
        std::string number;
        const double deadline = vell::uptimeNow() + 30;
        while (number.find('\n') == std::string::npos && vell::uptimeNow() < deadline) {
            pollfd item{server->standardOutput(), POLLIN, 0};
            if (::poll(&item, 1, 100) <= 0) continue;
            char buffer[32];
            const ssize_t count = ::read(server->standardOutput(), buffer, sizeof buffer);
            if (count <= 0) return false;
            number.append(buffer, static_cast<std::size_t>(count));
        }
        if (number.find('\n') == std::string::npos) return false;
        ::setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
        std::string pattern = "/tmp/vell-bench-desktop-XXXXXX";
        if (const char* tmp = std::getenv("TMPDIR"))
            pattern = std::string(tmp) + "/vell-bench-desktop-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return false;
        home = pattern;
        vell::ChildProcess::Options options;
        options.executable = "/usr/bin/openbox";
        options.arguments = {"--config-file", std::string(VELL_SOURCE_DIR) +
                                                  "/native/Tests/VellNative/AutoPaste/openbox-rc.xml"};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("HOME=", 0) != 0 && text.rfind("XDG_", 0) != 0) environment.push_back(text);
        }
        environment.push_back("HOME=" + home);
        options.environment = environment;
        windowManager = std::make_unique<vell::ChildProcess>(std::move(options));
        // Openbox gives no window the focus until its start-up is over: ready once a window of
        // ours (kept, as the application's own would be) has been given it.
        display = XOpenDisplay(nullptr);
        if (display == nullptr) return false;
        const Window root = DefaultRootWindow(display);
        const Window own = XCreateSimpleWindow(display, root, 0, 0, 50, 50, 0, 0, 0);
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display, own, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(display, own);
        const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        for (const double end = vell::uptimeNow() + 30; vell::uptimeNow() < end;) {
            XEvent message{};
            message.xclient.type = ClientMessage;
            message.xclient.window = own;
            message.xclient.message_type = active;
            message.xclient.format = 32;
            message.xclient.data.l[0] = 2;
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
            XSync(display, False);
            ::usleep(50'000);
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(display, root, active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                               &data);
            const bool ready = count == 1 && reinterpret_cast<unsigned long*>(data)[0] == own;
            if (data != nullptr) XFree(data);
            if (ready) return true;
        }
        return false;
    }
    Display* display = nullptr;

    ~PrivateDesktop() {
        if (display != nullptr) XCloseDisplay(display);
        windowManager.reset();
        server.reset();
        if (!home.empty()) {
            const std::vector<std::string> remove = {"-rf", home};
            spawnChild("/bin/rm", remove)->waitForExit(vell::uptimeNow() + 10);
        }
    }
};

void StopToPastedText(benchmark::State& state) {
    PrivateDesktop desktop;
    if (!desktop.start()) return state.SkipWithError("no private X server (is Xvfb installed?)");
    GMainContext* context = g_main_context_new();
    {
        vell::MainExecutor executor(context);
        vell::Workspace workspace(context);
        vell::X11SelectionOwner pasteboard("CLIPBOARD");
        pasteboard.attach(context);
        vell::AutoPasteTiming timing;
        timing.focusSettle = 0;
        timing.restoreDelay = 0;
        vell::NativeAutoPasteController controller(
            pasteboard, "CLIPBOARD", workspace, vell::SystemTimerService::uptime(), timing,
            vell::NativeClipboardSnapshotClient(std::string(VELL_APP_DIR) +
                                                "/bin/VellNativeClipboardWorker"));

        const std::string targetProgram = std::string(VELL_TEST_BIN_DIR) + "/PasteTarget";
        auto owner =
            spawnChild(targetProgram, {"--own", "the clipboard before", "--class", "owner:Owner"}, true);
        Lines ownerLines(owner->standardOutput());
        if (!runUntil(
                context, [&] { return ownerLines.saw("ready"); }, 30))
            return state.SkipWithError("the clipboard owner did not start (are the test programs built?)");
        auto target = spawnChild(targetProgram, {}, true);
        Lines targetLines(target->standardOutput());
        const bool targetInFront = runUntil(
                                       context, [&] { return targetLines.saw("ready"); }, 30) &&
                                   runUntil(context, [&] {
                                       const auto& latest = controller.latestExternalApplication();
                                       return latest && latest->processIdentifier() == target->pid();
                                   });
        if (!targetInFront)
            return state.SkipWithError("the paste target did not come to the front (is openbox installed?)");

        const std::string recognized =
            "  um so the quarterly numbers look good and we should ship on friday  ";
        for (auto _ : state) {
            const auto result =
                vell::VellTranscriptPipeline::process(recognized, recognized, {}, {}, false, true);
            const std::string text =
                vell::VellTranscriptPipeline::prepareDeliveredText(result.text, false) + " ";
            auto delivery = controller.deliver(
                text, std::nullopt, true, false, [] { return true; }, [] {});
            spawn(executor, delivery);
            while (!delivery.isDone())
                g_main_context_iteration(context, TRUE);
            if (delivery.result() != vell::NativeAutoPasteController::Outcome::pasteCommandSent)
                return state.SkipWithError("the text was not pasted");
            state.PauseTiming();
            if (!runUntil(context, [&] { return targetLines.saw("pasted "); }))
                return state.SkipWithError("the paste target received nothing");
            state.ResumeTiming();
        }
        state.counters["designed_wait_ms"] = 120 + 180;
        target.reset();
        owner.reset();
    }
    g_main_context_unref(context);
}

BENCHMARK(StopToPastedText)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
