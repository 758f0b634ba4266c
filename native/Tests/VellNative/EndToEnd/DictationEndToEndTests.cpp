// A whole dictation through the real application executable. The desktop is a private Xvfb with
// openbox; the microphone is the default source of a private PulseAudio server, a pipe the test
// speaks into with espeak-ng at the pace of a real microphone. The application runs from a
// temporary copy of its folder in which ScriptedRuntimeRecognitionWorker (the recognition worker's
// own loop on scripted speech runtimes, since no speech model can run here) takes the recognition
// worker's place; the other workers are the real ones. The text lands in a GTK window of this
// test, which owns the clipboard beforehand.

#include "VellNative/DesktopLeakSuppressions.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Sha256.hpp"
#include "Legal/VellLegalStore.hpp"
#include "ParakeetRuntimeProfileArtifacts.hpp"
#include "Store/VellSettings.hpp"
#include "Text/VellTranscriptPipeline.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// Last: Xlib's macros clash with names in our headers.
#include "VellNative/Shortcut/PrivateXServer.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TemporaryFolder;

const fs::path kBuiltApplication = VELL_APP_DIR;
const fs::path kScriptedWorker = fs::path(VELL_TEST_BIN_DIR) / "ScriptedRuntimeRecognitionWorker";
constexpr const char* kParakeet = "parakeet-tdt-0.6b-v2";
constexpr const char* kSourceName = "end_to_end_mic";
constexpr const char* kSourceDescription = "EndToEndMic";
constexpr const char* kWindowClass = "EndToEndNotes";
// What the scripted recognizer answers, filler words included, and what the test says.
constexpr const char* kScriptedSentence = "um so the quarterly report is uh ready for review";
constexpr const char* kSpokenPhrase = "the quarterly report is ready for review";
constexpr const char* kEarlierClipboard = "the clipboard before dictating";
constexpr int kRate = 48000;

// Iterates this process's main context until `done` holds or `seconds` pass.
bool pumpUntil(const std::function<bool()>& done, double seconds) {
    const double deadline = uptimeNow() + seconds;
    while (!done()) {
        if (uptimeNow() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) ::usleep(10'000);
    }
    return true;
}

// The application folder as installed, with the scripted peer as its recognition worker. The
// executables are hard links or copies, never symbolic links: the application finds its workers
// beside the file /proc/self/exe names, and that link resolves symbolic links.
void layOutApplication(const fs::path& folder) {
    fs::create_directories(folder / "bin");
    for (const fs::directory_entry& entry : fs::directory_iterator(kBuiltApplication)) {
        if (entry.path().filename() == "bin") continue;
        fs::create_directory_symlink(entry.path(), folder / entry.path().filename());
    }
    const auto place = [&](const fs::path& from, const std::string& name) {
        const fs::path to = folder / "bin" / name;
        std::error_code linked;
        fs::create_hard_link(from, to, linked);
        if (linked) fs::copy_file(from, to);
    };
    for (const fs::directory_entry& entry : fs::directory_iterator(kBuiltApplication / "bin")) {
        const std::string name = entry.path().filename().string();
        if (name != "VellNativeRecognitionWorker") place(entry.path(), name);
    }
    place(kScriptedWorker, "VellNativeRecognitionWorker");
}

// Small files at `paths` under `root`, and their pinned list for the scripted worker's catalog.
json placeholders(const fs::path& root, const std::vector<std::string>& paths) {
    json pinned = json::array();
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const std::string bytes = "placeholder " + std::to_string(index) + " " + paths[index];
        test::writeFile(root / paths[index], bytes);
        pinned.push_back({{"path", paths[index]},
                          {"size", static_cast<std::int64_t>(bytes.size())},
                          {"sha256", Sha256::hex(bytes)}});
    }
    return pinned;
}

// A PulseAudio server of the test's own whose default source is a pipe, fed with silence at the
// pace of a microphone until the test queues samples to say.
class PipeMicrophone {
  public:
    explicit PipeMicrophone(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder_ / "home");
        fs::create_directories(folder_ / "runtime");
        const fs::path fifo = folder_ / "mic.fifo";
        test::writeFile(folder_ / "server.pa",
                        "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                            (folder_ / "native").string() + "\n" + "load-module module-pipe-source source_name=" +
                            kSourceName + " file=" + fifo.string() + " format=float32le rate=" +
                            std::to_string(kRate) + " channels=1 source_properties=device.description=" +
                            kSourceDescription + "\n" + "set-default-source " + kSourceName + "\n");
        const std::string home = (folder_ / "home").string();
        ChildProcess::Options options;
        options.executable = "/usr/bin/pulseaudio";
        options.arguments = {"--daemonize=no", "-n", "-F", (folder_ / "server.pa").string(),
                             "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "--realtime=no",
                             "--log-target=file:" + (folder_ / "server.log").string()};
        // Off the session bus: a server registers a well-known name there.
        options.environment = std::vector<std::string>{
            "HOME=" + home, "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
            "XDG_CONFIG_HOME=" + home + "/.config", "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
        server_ = std::make_unique<ChildProcess>(std::move(options));
        bool up = false;
        for (const double deadline = uptimeNow() + 60; !up && uptimeNow() < deadline && server_->isRunning();) {
            up = test::runProgram("/usr/bin/pactl", {"info"}, environment()).status == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!up) throw std::runtime_error("the private PulseAudio server did not start");
        feeder_ = std::thread([this, fifo] { feed(fifo); });
    }
    ~PipeMicrophone() {
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
        server_->kill();
        server_->waitForExit(uptimeNow() + 10);
    }

    std::string address() const { return "unix:" + (folder_ / "native").string(); }

    // Queues samples to be said after what is already queued; answers their length in seconds.
    double say(const std::vector<float>& samples) {
        std::lock_guard held(lock_);
        queued_.insert(queued_.end(), samples.begin(), samples.end());
        return double(samples.size()) / kRate;
    }
    bool quiet() {
        std::lock_guard held(lock_);
        return queued_.empty();
    }

  private:
    std::vector<std::string> environment() const {
        return {"PULSE_SERVER=" + address(), "HOME=" + (folder_ / "home").string(),
                "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string()};
    }

    void feed(const fs::path& fifo) {
        // The server opened the FIFO when it loaded the source. Never blocking: a block the server
        // has no room for is dropped, as a microphone's would be.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        constexpr std::size_t kBlock = kRate / 50;
        std::vector<float> block(kBlock);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            {
                std::lock_guard held(lock_);
                for (float& sample : block) {
                    sample = queued_.empty() ? 0.0f : queued_.front();
                    if (!queued_.empty()) queued_.pop_front();
                }
            }
            std::this_thread::sleep_until(next);
            if (::write(fd, block.data(), block.size() * sizeof(float)) < 0 && errno != EAGAIN) break;
            // Like a microphone: time the server did not read is not made up in one burst.
            next = std::max(next + std::chrono::milliseconds(20), std::chrono::steady_clock::now());
        }
        ::close(fd);
    }

    fs::path folder_;
    std::unique_ptr<ChildProcess> server_;
    std::mutex lock_;
    std::deque<float> queued_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

// `phrase` spoken by espeak-ng, as mono float samples at the source's rate.
std::vector<float> spoken(const fs::path& folder, const std::string& phrase) {
    const std::string voice = (folder / "voice.wav").string();
    const std::string raw = (folder / "voice.f32").string();
    if (test::runProgram("/usr/bin/espeak-ng", {"-w", voice, phrase}).status != 0)
        throw std::runtime_error("espeak-ng failed");
    if (test::runProgram("/usr/bin/sox", {"-D", voice, "-r", std::to_string(kRate), "-c", "1", "-e",
                                          "floating-point", "-b", "32", "-t", "raw", raw})
            .status != 0)
        throw std::runtime_error("sox failed");
    const std::string bytes = test::readFile(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

Window activeWindow(Display* display) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                       0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
    const Window window = count == 1 ? reinterpret_cast<unsigned long*>(data)[0] : 0;
    if (data) XFree(data);
    return window;
}

// One user's folders and the application started for that user.
class Dictation : public ::testing::Test {
  protected:
    Dictation() : previousHandler_(XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; })) {}
    ~Dictation() override {
        if (application_ && application_->isRunning()) {
            application_->kill();
            application_->waitForExit(uptimeNow() + 30);
        }
        if (windowManager_) windowManager_->kill();
        if (display_) XCloseDisplay(display_);
        XSetErrorHandler(previousHandler_);
    }

    fs::path dataFolder() const { return home_ / "data" / "com.vell.app" / "native"; }
    fs::path logFile() const { return home_ / "state" / "Quendle" / "vell.log"; }

    std::vector<json> logRecords() const {
        std::vector<json> records;
        std::istringstream lines(test::readFile(logFile()));
        for (std::string line; std::getline(lines, line);) {
            json record = json::parse(line, nullptr, false);
            if (record.is_object()) records.push_back(std::move(record));
        }
        return records;
    }
    std::size_t logged(const std::string& event) const {
        std::size_t count = 0;
        for (const json& record : logRecords())
            if (record.value("event", "") == event) ++count;
        return count;
    }
    std::string logText() const { return test::readFile(logFile()); }

    void startDesktop() {
        ChildProcess::Options options;
        options.executable = "/usr/bin/openbox";
        options.arguments = {"--config-file", std::string(VELL_TEST_SOURCE_DIR) + "/openbox-rc.xml"};
        options.environment = std::vector<std::string>{
            "DISPLAY=" + server_.name(), "HOME=" + (folder_ / "wm").string(),
            "XDG_CONFIG_HOME=" + (folder_ / "wm/config").string(),
            "XDG_CACHE_HOME=" + (folder_ / "wm/cache").string(),
            "XDG_DATA_HOME=" + (folder_ / "wm/data").string(),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
        windowManager_ = std::make_unique<ChildProcess>(std::move(options));
        display_ = XOpenDisplay(server_.name().c_str());
        ASSERT_NE(display_, nullptr);
    }

    // settings.json, the accepted onboarding and an installed best-quality model, as a user who
    // went through the setup and the model installation leaves them; the runtime script of the
    // scripted worker.
    void prepareUser(const fs::path& runtimeScript) {
        VellSettings::Values values;
        values.autoPaste = true;
        values.keepClipboardCopy = false;
        values.onboardingComplete = true;
        settings_ = VellSettings(values);
        test::writeFile(dataFolder() / "settings.json", settings_.encode().value().dump());

        VellLegalStore(kBuiltApplication / "share" / "Legal", dataFolder() / "legal")
            .record({{VellLegalRecord::Event::termsAccepted, {std::string(VellLegalStore::termsID)}},
                     {VellLegalRecord::Event::privacyAcknowledged, {std::string(VellLegalStore::privacyID)}}},
                    "Agree & Continue", "development", std::nullopt, std::nullopt, 800'000'000);

        const fs::path model = dataFolder() / "models" / kParakeet;
        std::vector<std::string> files;
        for (std::string_view name : parakeetArtifactNames)
            files.push_back(name.ends_with(".mlmodelc") ? std::string(name) + "/coremldata.bin"
                                                        : std::string(name));
        const json parakeet = placeholders(model, files);
        ASSERT_TRUE(artifactsPresent(model));
        const json detector = placeholders(folder_ / "detector", {"model.bin"});

        test::writeFile(runtimeScript, json{{"detectorDirectory", (folder_ / "detector").string()},
                                            {"detectorFiles", detector},
                                            {"parakeetFiles", parakeet},
                                            {"parakeetText", kScriptedSentence},
                                            {"startLog", (folder_ / "worker-starts").string()},
                                            {"standardError", (folder_ / "worker-errors").string()}}
                                           .dump());
    }

    std::vector<std::string> applicationEnvironment(const std::string& pulse, const fs::path& runtimeScript) {
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(home_ / "tmp");
        std::vector<std::string> values = {
            "DISPLAY=" + server_.name(),
            "HOME=" + home_.string(),
            "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_STATE_HOME=" + (home_ / "state").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "TMPDIR=" + (home_ / "tmp").string(),
            "PULSE_SERVER=" + pulse,
            // No session bus and no accessibility bridge: nothing outside the test is reached.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string(),
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
            "VELL_SCRIPTED_RECOGNITION_RUNTIME=" + runtimeScript.string(),
        };
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) values.push_back(std::string(name) + "=" + value);
        return values;
    }

    // Alt+Space (the default shortcut, "Option+Space") until the application has logged one more
    // press than before: its grab may not be in place yet when the first one comes.
    bool pressShortcut() {
        const std::size_t before = logged("shortcut_received");
        for (int attempt = 0; attempt < 4; ++attempt) {
            const auto key = [&](KeySym symbol, Bool down) {
                XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down, CurrentTime);
                XSync(display_, False);
            };
            key(XK_Alt_L, True);
            key(XK_space, True);
            key(XK_space, False);
            key(XK_Alt_L, False);
            if (pumpUntil([&] { return logged("shortcut_received") > before; }, 15)) return true;
        }
        return false;
    }

    int (*previousHandler_)(Display*, XErrorEvent*);
    TemporaryFolder folder_;
    fs::path home_ = folder_ / "home";
    test::PrivateXServer server_;
    std::unique_ptr<ChildProcess> windowManager_;
    Display* display_ = nullptr;
    std::unique_ptr<ChildProcess> application_;
    VellSettings settings_;
};

// Alt+Space, a spoken phrase, Alt+Space: the scripted sentence, cleaned like any dictation, is
// pasted into the focused window, one record is saved, the support log tells the whole way, the
// clipboard is the user's again, and SIGTERM then ends the application and its workers.
TEST_F(Dictation, ASpokenPhraseIsPastedRecordedAndTheClipboardIsGivenBack) {
    // A write to the microphone's FIFO after the sound server went must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    startDesktop();
    ASSERT_NE(display_, nullptr);
    PipeMicrophone microphone(folder_ / "pulse");
    const fs::path runtimeScript = folder_ / "runtime.json";
    prepareUser(runtimeScript);
    const fs::path applicationFolder = folder_ / "Quendle";
    layOutApplication(applicationFolder);
    const std::vector<float> phrase = spoken(folder_.path(), kSpokenPhrase);

    // The test's window: its own process, so GTK and the display are set up here.
    test::ScopedEnvironment display({{"DISPLAY", server_.name()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}});
    g_set_prgname("end-to-end-notes");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // After the initialisation, which sets the class from the program name.
    gdk_set_program_class(kWindowClass);

    ChildProcess::Options options;
    options.executable = (applicationFolder / "bin" / "VellNative").string();
    options.environment = applicationEnvironment(microphone.address(), runtimeScript);
    application_ = std::make_unique<ChildProcess>(std::move(options));
    ASSERT_TRUE(pumpUntil([&] { return logged("interface_ready") > 0 || !application_->isRunning(); }, 120))
        << "the page never finished loading";
    ASSERT_TRUE(application_->isRunning()) << logText();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Notes");
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    const Window own = GDK_WINDOW_XID(gtk_widget_get_window(window));
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (activeWindow(display_) == own) return true;
            gtk_window_present(GTK_WINDOW(window));
            pumpUntil([] { return false; }, 0.2);
            return activeWindow(display_) == own;
        },
        60))
        << "the window manager never focused the test's window";
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, kEarlierClipboard, -1);
    pumpUntil([] { return false; }, 0.3);

    const double pressedAt = uptimeNow();
    ASSERT_TRUE(pressShortcut()) << "the shortcut never reached the application\n" << logText();
    // A press that came before the application's grab typed a space into the window.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "", -1);
    ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > 0 || logged("recording_start_failed") > 0; },
                          60))
        << logText();
    ASSERT_EQ(logged("recording_start_failed"), 0u) << logText();
    double fed = microphone.say(std::vector<float>(kRate / 2, 0.0f));
    fed += microphone.say(phrase);
    fed += microphone.say(std::vector<float>(kRate / 2, 0.0f));
    ASSERT_TRUE(pumpUntil([&] { return microphone.quiet(); }, 60));
    pumpUntil([] { return false; }, 0.1);
    ASSERT_TRUE(pressShortcut()) << logText();
    const double stoppedAt = uptimeNow();
    ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > 0 || !application_->isRunning(); }, 90))
        << logText() << test::readFile(folder_ / "worker-errors");

    // The text: the scripted sentence through the same pipeline and settings.
    const VellSettings& s = settings_;
    std::string expected = VellTranscriptPipeline::normalizedText(
        VellTranscriptPipeline::process(kScriptedSentence, kScriptedSentence, s.wordReplacements,
                                        s.personalVocabulary, false, s.removeFillerWords)
            .text);
    ASSERT_FALSE(s.formatOutput);
    if (s.appendTrailingSpace) expected += ' ';
    ASSERT_NE(expected, kScriptedSentence) << "the filler words were expected to go";
    const auto windowText = [&] {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string copy = text;
        g_free(text);
        return copy;
    };
    EXPECT_TRUE(pumpUntil([&] { return windowText() == expected; }, 30)) << windowText();

    // The support log, in order.
    std::vector<std::string> events;
    json completed;
    for (const json& record : logRecords()) {
        events.push_back(record.value("event", ""));
        if (events.back() == "dictation_completed") completed = record;
    }
    const auto at = [&](const std::string& event, std::size_t from = 0) {
        return std::find(events.begin() + std::ptrdiff_t(from), events.end(), event) - events.begin();
    };
    const std::size_t first = at("shortcut_received");
    const std::size_t second = at("shortcut_received", first + 1);
    EXPECT_LT(first, at("audio_start_completed"));
    EXPECT_LT(at("audio_start_completed"), second);
    EXPECT_LT(second, at("dictation_completed"));
    EXPECT_LT(at("dictation_completed"), events.size()) << logText();
    EXPECT_EQ(completed["fields"].value("delivery", ""), "pasted") << completed.dump();

    // One record.
    const json history = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
    ASSERT_TRUE(history.is_array()) << test::readFile(dataFolder() / "history.json");
    ASSERT_EQ(history.size(), 1u) << history.dump();
    const json& record = history[0];
    EXPECT_EQ(record["qualityID"], kParakeet);
    EXPECT_EQ(record["wasAutoPasted"], true);
    EXPECT_EQ(record.value("application", ""), kWindowClass);
    EXPECT_EQ(record.value("deviceName", ""), kSourceDescription);
    EXPECT_EQ(record["text"], VellTranscriptPipeline::normalizedText(expected));
    const std::int64_t duration = record["durationMilliseconds"];
    EXPECT_GE(duration, std::int64_t(fed * 1000) - 250) << "fed " << fed << " s";
    EXPECT_LE(duration, std::int64_t((stoppedAt - pressedAt) * 1000) + 1000) << "fed " << fed << " s";

    // The clipboard holds what it held before. Asked without a nested loop, so that an owner that
    // never answers cannot hold the test beyond its bound.
    struct Reading {
        bool done = false;
        std::string text;
    };
    const auto readClipboard = [&] {
        auto reading = std::make_shared<Reading>();
        auto* held = new std::shared_ptr<Reading>(reading);
        gtk_clipboard_request_text(
            clipboard,
            +[](GtkClipboard*, const gchar* text, gpointer data) {
                auto* owner = static_cast<std::shared_ptr<Reading>*>(data);
                (*owner)->done = true;
                (*owner)->text = text ? text : "";
                delete owner;
            },
            held);
        pumpUntil([&] { return reading->done; }, 5);
        return reading->text;
    };
    std::string clipboardText;
    const double clipboardDeadline = uptimeNow() + 30;
    while ((clipboardText = readClipboard()) != kEarlierClipboard && uptimeNow() < clipboardDeadline)
        pumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(clipboardText, kEarlierClipboard);

    // SIGTERM ends the application and every worker it started.
    std::set<pid_t> helpers = test::childrenOf(application_->pid());
    std::istringstream starts(test::readFile(folder_ / "worker-starts"));
    for (pid_t pid; starts >> pid;)
        helpers.insert(pid);
    const double terminatedAt = uptimeNow();
    ::kill(application_->pid(), SIGTERM);
    const auto ended = application_->waitForExit(uptimeNow() + 30);
    ASSERT_TRUE(ended.has_value()) << "the application did not end";
    EXPECT_EQ(ended->reason, ChildProcess::Termination::Reason::exit);
    EXPECT_EQ(ended->status, 0);
    RecordProperty("terminationSeconds", std::to_string(uptimeNow() - terminatedAt));
    const double deadline = uptimeNow() + 15;
    for (const pid_t helper : helpers) {
        while (!test::processGone(helper) && uptimeNow() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(test::processGone(helper)) << "process " << helper << " outlived the application";
    }
    gtk_widget_destroy(window);
}

} // namespace
} // namespace vell
