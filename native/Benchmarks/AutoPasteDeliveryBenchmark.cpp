// Stop to pasted text, on real workers: the recorder stops a running capture (the audio worker on
// the test PulseAudio server, fed a tone), the recognition worker client runs the final pass on a
// parked, prepared worker (the worker's own program on the tests' scripted speech runtimes), the
// transcript pipeline runs, and the auto-paste controller delivers on a desktop of its own (Xvfb
// with openbox): the real clipboard worker's snapshot, the write, the XTest paste into a
// PasteTarget in front (which asks for the clipboard's types when it changes, as GTK does: the
// keystroke waits for that question), and the restore once the target has fetched the text
// (target: median under 50 ms). TranscriptToPastedText times the delivery half alone. The waits
// the delivery keeps by design (120 ms settle before the keystroke, 180 ms least wait before the
// restore) are zeroed here and reported aside as "designed_wait_ms".
// Run it under scripts/test-pulseaudio; needs Xvfb and openbox (scripts/setup installs both) and
// the test programs built beside it. RecognitionResultToSavedRecord times the controller's step
// after recognition up to the saved history record.
#include "BriefRun.hpp"
#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/MemoryPressureSource.hpp"
#include "Base/Signals.hpp"
#include "Controller/NativeParityController.hpp"
#include "Delivery/NativeAutoPasteController.hpp"
#include "Recognition/NativeModelMemoryCoordinator.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Recording/NativeMicrophoneRecorder.hpp"
#include "Startup/SystemLaunchAtLoginService.hpp"
#include "Store/VellDataStore.hpp"
#include "Support/VellSupportLog.hpp"
#include "Text/VellTranscriptPipeline.hpp"
#include "Clipboard/X11SelectionOwner.hpp"

#include "VellNativeRecognitionWorker/RecognitionWorkerTestSupport.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Declared outside the unnamed namespace, where it would name a different variable from the C
// library's.
extern char** environ;

namespace {

// Reads the lines a child prints, without blocking.
class Lines {
  public:
    // The descriptor stays its owner's: it is never closed here, so the child it belongs to has to
    // outlive the reads.
    explicit Lines(int fd) : fd_(fd) {}
    // Takes in whatever the pipe holds now, cuts it into lines and removes the first line that
    // starts with `prefix`. Lines that do not match stay for later calls, and a match is used up,
    // so one printed line answers true only once.
    bool saw(const std::string& prefix) {
        for (;;) {
            pollfd item{fd_, POLLIN, 0};
            if (::poll(&item, 1, 0) <= 0) break;
            char buffer[4096];
            const ssize_t count = ::read(fd_, buffer, sizeof buffer);
            // End of file or a read error only ends the reading; lines received earlier are still
            // searched.
            if (count <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(count));
        }
        // Text after the last newline waits in pending_ for its rest: "ready\npas" yields the line
        // "ready" and keeps "pas".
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
    // The condition is asked before the clock is looked at, so it is tried at least once and an
    // already true one returns without turning the context.
    const double deadline = vell::uptimeNow() + seconds;
    for (;;) {
        if (done()) return true;
        if (vell::uptimeNow() >= deadline) return false;
        // The turn does not block, because `done` may wait for something that wakes no source of
        // this context, such as a line in a child's pipe. The 1 ms sleep, taken only when nothing
        // was dispatched, keeps the loop from spinning.
        if (!g_main_context_iteration(context, FALSE)) ::usleep(1'000);
    }
}

// Pass `pipeOutput` for a child whose standardOutput() will be read, as for Xvfb's display number
// or the "ready" lines of PasteTarget.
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
    // The temporary folder that openbox gets as HOME. Empty until it has been made, which tells
    // the destructor that there is nothing to remove.
    std::string home;

    // Brings up the server, then DISPLAY, then openbox, then waits until focus works; each step
    // needs the one before. On false, whatever was started is left to the destructor.
    bool start() {
        // With -displayfd the server picks a free display number itself and writes it to the given
        // descriptor, here its piped standard output, so no number has to be guessed. -noreset
        // keeps the server from resetting when its last client leaves.
        server = spawnChild("/usr/bin/Xvfb",
                            {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"}, true);
        std::string number;
        const double deadline = vell::uptimeNow() + 30;
        // The number may arrive in pieces, and only the newline shows that it is whole: "1" read
        // from "12\n" would name another display. The 100 ms poll lets the deadline be checked
        // while the server is silent.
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
        // mkdtemp replaces the X's in the string itself, so `pattern` holds the real folder name
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) return false;
        home = pattern;
        vell::ChildProcess::Options options;
        options.executable = "/usr/bin/openbox";
        options.arguments = {"--config-file", std::string(VELL_SOURCE_DIR) +
                                                  "/native/Tests/VellNative/Delivery/AutoPaste/openbox-rc.xml"};
        // Copied after DISPLAY was set, so openbox connects to the private server. HOME and the
        // XDG_ variables are left out so that it does not look in the folders of the user who runs
        // the benchmark.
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
        // Xlib takes property data of format 32 as an array of long, which has 8 bytes on 64-bit
        // Linux; passing the address of a 4-byte integer would make it read past the end.
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display, own, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(display, own);
        const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        // The request is repeated about every 50 ms, since one sent before openbox is ready may
        // have no effect. Only the root window's _NET_ACTIVE_WINDOW naming our window ends the
        // wait with success.
        for (const double end = vell::uptimeNow() + 30; vell::uptimeNow() < end;) {
            XEvent message{};
            message.xclient.type = ClientMessage;
            message.xclient.window = own;
            message.xclient.message_type = active;
            message.xclient.format = 32;
            // The source field of the request: 2 marks it as coming from a pager, so as a direct
            // wish of the user, which window managers may treat more readily than an application's
            // own request (1).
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
            // The count is tested first: with the property unset it is 0 and there is no element
            // to read. The value is read as unsigned long because Xlib returns format 32 data in
            // longs too.
            const bool ready = count == 1 && reinterpret_cast<unsigned long*>(data)[0] == own;
            if (data != nullptr) XFree(data);
            if (ready) return true;
        }
        return false;
    }
    // Stays open as long as the desktop does, because the server destroys a client's windows when
    // its connection closes, and `own` has to stay.
    Display* display = nullptr;

    // The connection is closed while the server is still there: Xlib's default handler ends the
    // process when a connection breaks. The window manager goes before the server, and its home
    // folder is removed last.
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

// The desktop, the auto-paste controller and a paste target in front, with the executor of the
// main context the benchmark turns.
struct DeliveryBench {
    // The first member, so the last to be destroyed: the server outlives everything here that may
    // be connected to it.
    PrivateDesktop desktop;
    // A context of its own, not the default one. Its sources run only while runUntil() or await()
    // turns it.
    GMainContext* context = g_main_context_new();
    std::unique_ptr<vell::MainExecutor> executor;
    std::unique_ptr<vell::Workspace> workspace;
    std::unique_ptr<vell::X11SelectionOwner> pasteboard;
    std::unique_ptr<vell::NativeAutoPasteController> controller;
    // `owner` holds the clipboard at the beginning, so that a delivery finds contents to snapshot
    // and restore; `target` receives the pastes.
    std::unique_ptr<vell::ChildProcess> owner, target;
    std::unique_ptr<Lines> targetLines;

    // An error message, or empty when ready.
    std::string start() {
        // First because it sets DISPLAY, which the X clients started below depend on.
        if (!desktop.start()) return "no private X server (is Xvfb installed?)";
        executor = std::make_unique<vell::MainExecutor>(context);
        workspace = std::make_unique<vell::Workspace>(context);
        pasteboard = std::make_unique<vell::X11SelectionOwner>("CLIPBOARD");
        pasteboard->attach(context);
        vell::AutoPasteTiming timing;
        timing.focusSettle = 0;
        timing.restoreDelay = 0;
        controller = std::make_unique<vell::NativeAutoPasteController>(
            *pasteboard, "CLIPBOARD", *workspace, vell::SystemTimerService::uptime(), timing,
            vell::NativeClipboardSnapshotClient(std::string(VELL_APP_DIR) +
                                                "/bin/VellNativeClipboardWorker"));

        const std::string targetProgram = std::string(VELL_TEST_BIN_DIR) + "/PasteTarget";
        // The owner is ready before the target starts, so the clipboard is already held and the
        // target's window is the later one to open.
        owner = spawnChild(targetProgram, {"--own", "the clipboard before", "--class", "owner:Owner"}, true);
        Lines ownerLines(owner->standardOutput());
        if (!runUntil(
                context, [&] { return ownerLines.saw("ready"); }, 30))
            return "the clipboard owner did not start (are the test programs built?)";
        target = spawnChild(targetProgram, {"--ask-targets"}, true);
        targetLines = std::make_unique<Lines>(target->standardOutput());
        // The "ready" line tells only that the program is up. The second wait lasts until the
        // controller itself has seen it as the application in front; a delivery before that could
        // find another target.
        const bool inFront = runUntil(
                                 context, [&] { return targetLines->saw("ready"); }, 30) &&
                             runUntil(context, [&] {
                                 // Comparing the process matters, since the clipboard owner is an
                                 // external application too and may be the latest one for a
                                 // moment.
                                 const auto& latest = controller->latestExternalApplication();
                                 return latest && latest->processIdentifier() == target->pid();
                             });
        if (!inFront) return "the paste target did not come to the front (is openbox installed?)";
        return {};
    }

    // Starts the task on the executor and turns the context until it is done. Each turn blocks
    // until a source is ready, so waiting costs no processor time. Unlike runUntil() it has no
    // time limit: the task has to finish by itself.
    template <typename T> T await(vell::Task<T> task) {
        spawn(*executor, task);
        while (!task.isDone())
            g_main_context_iteration(context, TRUE);
        return task.result();
    }

    // The pipeline and the delivery of a recognized text; an error message, or empty.
    std::string deliver(const std::string& recognized) {
        const auto result =
            vell::VellTranscriptPipeline::process(recognized, recognized, {}, {}, false, true);
        const std::string text = vell::VellTranscriptPipeline::prepareDeliveredText(result.text, false) + " ";
        const auto outcome = await(controller->deliver(
            text, std::nullopt, true, false, [] { return true; }, [] {}));
        // Any other outcome ends the run; otherwise a delivery that gave up early would be timed
        // as a fast one.
        if (outcome != vell::NativeAutoPasteController::Outcome::pasteCommandSent)
            return "the text was not pasted";
        return {};
    }

    // Uses up one "pasted " line. Without one call per delivery, a line left over from an earlier
    // paste would vouch for the next.
    bool pasted() {
        return runUntil(context, [&] { return targetLines->saw("pasted "); });
    }

    // The controller goes before the pasteboard and the workspace it was built on, and the context
    // is released only after the executor and the sources that used it.
    ~DeliveryBench() {
        target.reset();
        owner.reset();
        controller.reset();
        pasteboard.reset();
        workspace.reset();
        executor.reset();
        g_main_context_unref(context);
    }
};

// Both the direct delivery and the scripted recognition worker use this text, so the delivery
// times of the benchmarks can be compared.
const std::string kRecognized = "  um so the quarterly numbers look good and we should ship on friday  ";

void TranscriptToPastedText(benchmark::State& state) {
    // Built before the loop, where the library's clock is not yet running: starting the desktop
    // and the programs is not timed.
    DeliveryBench bench;
    if (const auto error = bench.start(); !error.empty()) return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        if (const auto error = bench.deliver(kRecognized); !error.empty())
            return state.SkipWithError(error.c_str());
        // The delivery has already returned here; waiting for the target's line is a check, not
        // part of the time.
        state.PauseTiming();
        if (!bench.pasted()) return state.SkipWithError("the paste target received nothing");
        // Each pass has to end with the clock running, because the next PauseTiming(), or the end
        // of the loop, stops it again.
        state.ResumeTiming();
    }
    // A fixed figure, 300 ms, not a measurement: the two waits that were set to 0 in start().
    state.counters["designed_wait_ms"] = 120 + 180;
}

// Writes a loud 440 Hz tone into the test server's microphone pipe at a microphone's pace until
// stopped, so the default source always has audio for the recorder.
class ToneFeeder {
  public:
    explicit ToneFeeder(std::string fifo) : thread_([this, fifo = std::move(fifo)] { run(fifo); }) {}
    // The thread looks at stop_ after each sleep of about 20 ms, so the join is short.
    ~ToneFeeder() {
        stop_ = true;
        thread_.join();
    }

  private:
    // Never blocks: a block the server has no room for is dropped, as a microphone's would be,
    // so that the feeder always sees `stop_` (a server that stopped reading held a blocking write,
    // and the join after it, for good).
    void run(const std::string& fifo) {
        int fd = -1;
        // A non-blocking open of a FIFO for writing fails as long as nobody has it open for
        // reading, so it is tried again every 20 ms until the server does or the feeder is
        // stopped.
        while (fd < 0 && !stop_) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fd < 0) return;
        constexpr std::size_t block = 960; // 20 ms at 48 kHz
        std::vector<float> samples(block);
        std::size_t phase = 0;
        const auto began = std::chrono::steady_clock::now();
        for (std::size_t index = 0; !stop_; ++index) {
            // The phase runs on from block to block, so the sine has no jump, and so no click,
            // where two blocks meet.
            for (auto& sample : samples)
                sample = 0.5f *
                         static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(phase++) / 48000));
            // A block is 960 × 4 = 3,840 bytes, below Linux's PIPE_BUF of 4,096, so a non-blocking
            // write takes it whole or not at all and a dropped block never leaves half a sample in
            // the pipe. EAGAIN means a full pipe; any other error ends the feeding.
            if (::write(fd, samples.data(), sizeof(float) * block) < 0 && errno != EAGAIN) break;
            // Sleeps to a time counted from the start, not for a length, so the time spent
            // computing and writing does not add up: block 0 ends at 20 ms, block 49 at 1,000 ms.
            std::this_thread::sleep_until(began + std::chrono::milliseconds(20 * (index + 1)));
        }
        ::close(fd);
    }

    // Declared before thread_, because members are initialized in this order and the thread reads
    // stop_ as soon as it runs.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

void StopToPastedText(benchmark::State& state) {
    const char* fifo = std::getenv("VELL_TEST_MIC_FIFO");
    if (fifo == nullptr)
        return state.SkipWithError("no test sound server (run it under scripts/test-pulseaudio)");
    DeliveryBench bench;
    if (const auto error = bench.start(); !error.empty()) return state.SkipWithError(error.c_str());
    ToneFeeder feeder(fifo);

    // The recognition worker on scripted runtimes that answer the transcript for any speech.
    namespace test = vell::test;
    test::TemporaryFolder folder;
    const auto model = folder / "model";
    // Turns a list of pinned files into the JSON form that runtime.json carries: path, size and
    // hash of each.
    const auto pinned = [](const std::vector<vell::PinnedModelFile>& files) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& file : files)
            list.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
        return list;
    };
    const auto detector =
        test::generatePinnedFiles(folder / "detector", {{"model.bin", 0, "", std::nullopt}});
    const auto parakeet =
        test::generatePinnedFiles(model, {{"Encoder.mlmodelc/coremldata.bin", 0, "", std::nullopt},
                                          {"parakeet_vocab.json", 0, "", std::nullopt}});
    const auto runtime = folder / "runtime.json";
    // The lists describe the files as they were just generated, so runtime.json and the folders
    // agree.
    test::writeFile(runtime, nlohmann::json{{"detectorDirectory", (folder / "detector").native()},
                                            {"detectorFiles", pinned(detector)},
                                            {"parakeetFiles", pinned(parakeet)},
                                            {"parakeetText", kRecognized}}
                                 .dump());
    vell::NativeRecognitionWorkerClient::Configuration configuration;
    // env sets the variable and then becomes the worker program, so the variable reaches the
    // worker without changing this process's environment.
    configuration.workerURL = "/usr/bin/env";
    configuration.arguments = {"VELL_SCRIPTED_RECOGNITION_RUNTIME=" + runtime.native(),
                               std::string(VELL_TEST_BIN_DIR) + "/ScriptedRuntimeRecognitionWorker"};
    // Fixed, so that the answer does not depend on how full the memory of the benchmark machine
    // is.
    configuration.currentPressure = [] { return vell::RuntimeMemoryPressure::normal; };
    // Declared before the client that is given them, so they go out of scope after it.
    vell::NativeModelMemoryCoordinator coordinator;
    vell::ModelAssetAccess assets;
    const auto log = vell::VellSupportLog::create(folder / "logs");
    const auto client = vell::NativeRecognitionWorkerClient::make(
        std::move(configuration),
        {*bench.executor, vell::SystemClock::shared(), vell::SystemTimerService::uptime(), log, coordinator,
         assets, vell::MemoryPressureSource::system()});
    constexpr const char* profile = "parakeet-tdt-0.6b-v2";
    // Awaited before the loop, so the first iteration does not pay for starting the worker.
    bench.await(client->prewarm(profile, model));

    const auto recorder = vell::NativeMicrophoneRecorder::create(
        {.supportLog = log, .workerURL = std::string(VELL_APP_DIR) + "/bin/VellNativeAudioWorker"});
    std::size_t recordedBytes = 0;
    double stopSeconds = 0, recognitionSeconds = 0, deliverySeconds = 0;
    for (auto _ : state) {
        // Not timed: the dictation's start and half a second of speech.
        state.PauseTiming();
        // The session is prepared off the clock and handed to transcribeOnce() below, so the timed
        // part holds the final pass but no preparation.
        const auto session = bench.await(client->prepare(profile, model));
        // The audio handed to the callback while recording is ignored; the benchmark uses the
        // whole recording that stop() returns.
        bench.await(recorder->start(std::nullopt, std::nullopt, 10.0, vell::Uuid::random(),
                                    [](const vell::PCM16Audio&) {}));
        const double until = vell::uptimeNow() + 0.5;
        // The half second is spent turning the context rather than sleeping, so that work on the
        // executor goes on during the recording.
        runUntil(bench.context, [&] { return vell::uptimeNow() >= until; });
        state.ResumeTiming();

        // Four time stamps cut the timed stretch into three parts without gaps. Stamps of 10.000,
        // 10.004, 10.006 and 10.030 s would give 4 ms for the stop, 2 ms for the recognition and
        // 24 ms for the delivery.
        const double stopAt = vell::uptimeNow();
        auto recording = bench.await(recorder->stop(false));
        if (!recording) return state.SkipWithError("the recording failed");
        // Read here because the recording is moved away by the next call. The counter shows the
        // last iteration's size only.
        recordedBytes = recording->samples.size();
        const double recognitionAt = vell::uptimeNow();
        const auto result =
            bench.await(client->transcribeOnce(std::move(*recording), profile, model, session));
        const double deliveryAt = vell::uptimeNow();
        if (const auto error = bench.deliver(result.text()); !error.empty())
            return state.SkipWithError(error.c_str());
        const double doneAt = vell::uptimeNow();
        stopSeconds += recognitionAt - stopAt;
        recognitionSeconds += deliveryAt - recognitionAt;
        deliverySeconds += doneAt - deliveryAt;

        state.PauseTiming();
        if (!bench.pasted()) return state.SkipWithError("the paste target received nothing");
        state.ResumeTiming();
    }
    recorder->cancel();
    // Retires the worker if one is idle; without one there is nothing to wait for.
    if (const auto idle = client->idle()) bench.await(client->retire(idle));
    state.counters["designed_wait_ms"] = 120 + 180;
    state.counters["recorded_bytes"] = static_cast<double>(recordedBytes);
    // The sums become means per iteration: 0.25 s over 10 iterations is 25 ms.
    const double iterations = static_cast<double>(state.iterations());
    state.counters["stop_ms"] = 1000 * stopSeconds / iterations;
    state.counters["recognition_ms"] = 1000 * recognitionSeconds / iterations;
    state.counters["delivery_ms"] = 1000 * deliverySeconds / iterations;
}

// The controller's own step after recognition, from the recognition result to the record saved:
// pipeline (cleanup off), the paste into a PasteTarget in front with the clipboard snapshot and
// restore, and the save into a history of 500 entries kept at its limit. The controller runs on
// the default main context with its auto-paste waits zeroed (reported aside as designed_wait_ms).
void RecognitionResultToSavedRecord(benchmark::State& state) {
    // One desktop for every repetition: GTK keeps its display connection until the process ends.
    static PrivateDesktop desktop;
    // The order matters: start() sets DISPLAY, which GTK then connects to. Being static, the
    // result is kept, so after a failure later repetitions skip at once instead of trying again.
    static const bool desktopStarted = desktop.start() && gtk_init_check(nullptr, nullptr);
    if (!desktopStarted) return state.SkipWithError("no private desktop (are Xvfb and openbox installed?)");
    std::string pattern = std::filesystem::temp_directory_path() / "vell-bench-delivery-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("no temporary folder");
    const std::filesystem::path folder = pattern;
    // Removes the folder on every way out, including the early returns. It is declared before the
    // controller, so it is destroyed after it and the files are not removed under a live
    // controller.
    struct Removal {
        std::filesystem::path folder;
        ~Removal() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removal{folder};
    // The default context this time: the executor is made without one, and the controller and GTK
    // run there.
    GMainContext* context = g_main_context_default();
    vell::MainExecutor executor;
    auto await = [&](auto task) {
        spawn(executor, task);
        while (!task.isDone())
            g_main_context_iteration(context, TRUE);
        return task.result();
    };

    {
        // A full history, written once.
        auto store = vell::VellDataStore::create(folder / "data");
        // Exactly as many entries as historyLimit allows below, so each saved dictation makes an
        // older one go. createdAt rises by one per entry, so their order is unambiguous.
        for (int i = 0; i < 500; ++i) {
            vell::TranscriptRecord::Fields fields;
            fields.id = vell::Uuid::random();
            fields.text = "an earlier dictation about the quarterly numbers, number " + std::to_string(i);
            fields.createdAt = 700'000'000 + i;
            fields.qualityID = vell::NativeParityController::bestQualityID;
            fields.application = "Editor";
            await(store->appendTranscript(vell::TranscriptRecord(fields), std::nullopt));
        }
    }

    vell::NativeParityController::Options options;
    // The data, logs, legal files, autostart entry and defaults all lie in the temporary folder,
    // so a run leaves the user's own untouched.
    options.dataDirectory = folder / "data";
    options.supportLog = vell::VellSupportLog::create(folder / "logs", folder / "former-logs");
    options.legalStore = vell::VellLegalStore(folder / "legal-resources", folder / "legal");
    options.applicationFolder = folder / "Quendle";
    options.launchAtLoginService = std::make_shared<vell::SystemLaunchAtLoginService>(
        folder / "Quendle/bin/VellNative", folder / "autostart");
    options.userDefaultsFile = folder / "defaults.ini";
    options.installedApplicationOverride = false;
    // Nothing listens at this path, so the controller gets no sleep notices from the machine's
    // real bus.
    options.sleepBusAddress = "unix:path=" + (folder / "no-bus").string();
    options.deviceWorker = [] { return std::optional<std::filesystem::path>(); };
    vell::AutoPasteTiming timing;
    timing.focusSettle = 0;
    timing.restoreDelay = 0;
    options.autoPasteTiming = std::make_shared<vell::AutoPasteTiming>(timing);
    std::shared_ptr<vell::NativeParityController> controller = vell::NativeParityController::create(
        executor, vell::SystemTimerService::uptime(), vell::SystemClock::shared(), std::move(options));
    // The settings are loaded while the context turns, and they are copied further down, so the
    // copy has to wait for them.
    if (!runUntil(
            context, [&] { return controller->settingsLoaded; }, 30))
        return state.SkipWithError("the controller did not load its settings");

    const std::string targetProgram = std::string(VELL_TEST_BIN_DIR) + "/PasteTarget";
    auto owner = spawnChild(targetProgram, {"--own", "the clipboard before", "--class", "owner:Owner"}, true);
    Lines ownerLines(owner->standardOutput());
    if (!runUntil(
            context, [&] { return ownerLines.saw("ready"); }, 30))
        return state.SkipWithError("the clipboard owner did not start (are the test programs built?)");
    auto target = spawnChild(targetProgram, {"--ask-targets"}, true);
    Lines targetLines(target->standardOutput());
    if (!runUntil(
            context, [&] { return targetLines.saw("ready"); }, 30) ||
        !runUntil(context, [&] {
            const auto& latest = controller->autoPaste->latestExternalApplication();
            return latest && latest->processIdentifier() == target->pid();
        }))
        return state.SkipWithError("the paste target did not come to the front");
    // The wait above has just made sure that this is the paste target and not the clipboard owner.
    controller->targetApplication = controller->autoPaste->latestExternalApplication();

    // A changed copy: it goes into the session and the dictation, while the controller's own
    // settings stay as loaded.
    vell::VellSettings snapshot = controller->settings;
    snapshot.autoPaste = true;
    snapshot.keepClipboardCopy = false;
    snapshot.grammarLevel = vell::VellSettings::GrammarLevel::off;
    snapshot.automaticallyCleanHistory = true;
    snapshot.historyLimit = 500;
    using Stage = vell::NativeParityController::SessionCoordinator::Stage;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass walks a new session through the stages of a real dictation up to recognizing,
        // the point where a result would come in. The previous pass left the coordinator idle, so
        // it cannot be used again as it stands.
        vell::NativeParityController::SessionCoordinator session;
        const vell::Uuid generation = session.begin(snapshot);
        session.advance(generation, Stage::listening);
        session.requestStop(generation);
        session.advance(generation, Stage::recognizing);
        controller->setSessionCoordinator(session);
        vell::NativeParityController::RecognizedDictation dictation{
            generation,
            snapshot,
            std::nullopt,
            std::nullopt,
            vell::uptimeNow() - 3,
            std::nullopt,
            vell::RecognitionResult(kRecognized, true, std::nullopt, std::nullopt, 40, 0)};
        state.ResumeTiming();
        // An exception becomes a skipped benchmark with its message instead of ending the whole
        // program.
        try {
            await(controller->deliverDictation(std::move(dictation)));
        } catch (const std::exception& failure) {
            return state.SkipWithError(failure.what());
        }
        state.PauseTiming();
        if (!runUntil(context, [&] { return targetLines.saw("pasted "); }))
            return state.SkipWithError("the paste target received nothing");
        // A finished delivery has to bring the session back to idle; one that stayed in an earlier
        // stage did not complete the step being timed.
        if (controller->sessionCoordinator().stage() != Stage::idle)
            return state.SkipWithError("the dictation did not end");
        state.ResumeTiming();
    }
    const auto history = await(controller->dataStore->history());
    // If old entries were not removed, 10 iterations would leave 510 here.
    if (history.size() != 500) state.SkipWithError("the history did not stay at its limit");
    state.counters["designed_wait_ms"] = 120 + 180;
    target.reset();
    owner.reset();
    controller.reset();
    // Lets work that the teardown left on the context run while the executor and the folder still
    // exist. The turns do not block, so 20 of them end even when nothing is pending.
    for (int i = 0; i < 20; ++i)
        g_main_context_iteration(context, FALSE);
}

// Real time is what counts in all three benchmarks: much of the work happens in other processes,
// which this process's CPU time would leave out.
BENCHMARK(TranscriptToPastedText)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vell::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);
BENCHMARK(RecognitionResultToSavedRecord)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vell::bench::sized(10, 1))
    ->Repetitions(vell::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);
// The iterations are fixed because the library would choose their number by the timed part alone,
// while each pass also costs half a second of untimed recording.
BENCHMARK(StopToPastedText)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vell::bench::sized(10, 1))
    ->Repetitions(vell::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    // Without this, writing to a pipe whose reader has gone, such as the microphone FIFO or a
    // worker's input, would kill the process instead of returning an error.
    vell::ignoreSigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
