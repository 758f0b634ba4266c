// The harness of the tests that run the real application executable through dictations. The
// desktop is a private Xvfb with openbox; the microphone is the default source of a private
// PulseAudio server, a pipe the test speaks into with espeak-ng at the pace of a real microphone.
// The application runs from a temporary copy of its folder in which
// ScriptedRuntimeRecognitionWorker (the recognition worker's own loop on scripted speech runtimes,
// since no speech model can run here) takes the recognition worker's place; the other workers are
// the real ones. The text lands in a GTK window of the test, which owns the clipboard beforehand.
#pragma once

#include "VellNative/NativeTestSupport.hpp"

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Base/Sha256.hpp"
#include "Legal/VellLegalStore.hpp"
#include "Models/ParakeetRuntimeProfileArtifacts.hpp"
#include "Store/VellSettings.hpp"
#include "Text/VellTranscriptPipeline.hpp"
#include "Support/FailureReport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

// Last: Xlib's macros clash with names in our headers.
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace vell::test::endToEnd {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline const fs::path kBuiltApplication = VELL_APP_DIR;
inline const fs::path kScriptedWorker = fs::path(VELL_TEST_BIN_DIR) / "ScriptedRuntimeRecognitionWorker";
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
inline bool pumpUntil(const std::function<bool()>& done, double seconds) {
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
inline void layOutApplication(const fs::path& folder) {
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
inline json placeholders(const fs::path& root, const std::vector<std::string>& paths) {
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
        options.environment = test::withTestRunMark(
            {"HOME=" + home, "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
             "XDG_CONFIG_HOME=" + home + "/.config", "DBUS_SESSION_BUS_ADDRESS=disabled:",
             "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")});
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
inline std::vector<float> spoken(const fs::path& folder, const std::string& phrase) {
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

inline Window activeWindow(Display* display) {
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
// GNOME Terminal on a session bus of its own: the gnome-terminal command asks gnome-terminal-server,
// started by D-Bus activation in the bus's environment, for a window that runs a program writing
// every byte the terminal sends it to `input` (raw mode: no line editing, echoed on the screen).
// The server and everything under the bus end with the object; what they print on standard error
// is kept for a failure to show.
// A session bus's configuration in `folder` ("bus.conf") that starts only the services of
// `folder`/services; its socket goes in a short folder of its own (a socket address is short),
// made here and returned.
inline fs::path writeActivationBusConfig(const fs::path& folder, std::string& address) {
    fs::create_directories(folder / "services");
    std::string pattern = (fs::temp_directory_path() / "vell-bus-XXXXXX").string();
    fs::path socketFolder;
    if (::mkdtemp(pattern.data()) != nullptr) socketFolder = pattern;
    address = "unix:path=" + (socketFolder / "bus").string();
    test::writeFile(folder / "bus.conf",
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>" +
                        address + "</listen><auth>EXTERNAL</auth><servicedir>" + (folder / "services").string() +
                        "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
                        "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
    return socketFolder;
}

class GnomeTerminal {
  public:
    // `environment`: the server's display and the folders it keeps its state in.
    GnomeTerminal(const fs::path& folder, std::vector<std::string> environment, const fs::path& input)
        : errors_(folder / "errors"),
          note_("GNOME Terminal's standard error (its bus, server and command)", test::FailureNote::file(errors_)) {
        // Only the terminal's service: nothing else is started on this bus.
        std::string address;
        socketFolder_ = writeActivationBusConfig(folder, address);
        test::writeFile(folder / "services" / "org.gnome.Terminal.service",
                        "[D-BUS Service]\nName=org.gnome.Terminal\nExec=/usr/libexec/gnome-terminal-server\n");
        for (const char* entry : {"GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1", "GIO_USE_VFS=local", "LANG=C.UTF-8"})
            environment.emplace_back(entry);
        environment.push_back("PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
        environment = test::withTestRunMark(std::move(environment));

        // The shell execs each program (same pid) with its standard error on the file.
        ChildProcess::Options bus;
        bus.executable = "/bin/sh";
        bus.arguments = {"-c", "exec \"$0\" \"$1\" --nofork 2>>\"$2\"", "/usr/bin/dbus-daemon",
                         "--config-file=" + (folder / "bus.conf").string(), errors_.string()};
        bus.environment = environment;
        daemon_ = std::make_unique<ChildProcess>(std::move(bus));
        const fs::path socket = socketFolder_ / "bus";
        for (const double deadline = uptimeNow() + 20; !fs::exists(socket) && uptimeNow() < deadline;)
            ::usleep(20'000);

        ChildProcess::Options command;
        command.executable = "/bin/sh";
        command.arguments = {"-c",
                             "exec /usr/bin/gnome-terminal -- sh -c \"stty raw; exec cat > '$0'\" 2>>\"$1\"",
                             input.string(), errors_.string()};
        command.environment = std::move(environment);
        client_ = std::make_unique<ChildProcess>(std::move(command));
    }
    ~GnomeTerminal() {
        // The server and what it runs first (a server whose bus went would end too, but later),
        // then the bus.
        std::set<pid_t> all;
        for (std::set<pid_t> next = test::childrenOf(daemon_->pid()); !next.empty();) {
            std::set<pid_t> below;
            for (const pid_t pid : next) {
                if (!all.insert(pid).second) continue;
                for (const pid_t child : test::childrenOf(pid))
                    below.insert(child);
            }
            next = std::move(below);
        }
        for (const pid_t pid : all)
            ::kill(pid, SIGKILL);
        const double deadline = uptimeNow() + 15;
        for (const pid_t pid : all)
            while (!test::processGone(pid) && uptimeNow() < deadline)
                ::usleep(20'000);
        client_.reset();
        daemon_.reset();
        std::error_code ignored;
        if (!socketFolder_.empty()) fs::remove_all(socketFolder_, ignored);
    }
    GnomeTerminal(const GnomeTerminal&) = delete;
    GnomeTerminal& operator=(const GnomeTerminal&) = delete;

    std::string errors() const { return test::readFile(errors_); }

  private:
    fs::path errors_;
    test::FailureNote note_;
    fs::path socketFolder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> client_;
};

class Dictation : public ::testing::Test {
  protected:
    Dictation() : previousHandler_(XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; })) {}
    ~Dictation() override {
        if (application_ && application_->isRunning()) {
            application_->kill();
            application_->waitForExit(uptimeNow() + 30);
        }
        windowNote_.reset();
        if (window_) gtk_widget_destroy(window_);
        if (windowManager_) windowManager_->kill();
        if (display_) XCloseDisplay(display_);
        XSetErrorHandler(previousHandler_);
    }

    fs::path dataFolder() const { return home_ / "data" / "com.vell.app" / "native"; }
    // The prepared user made one who has not yet been through the welcome nor accepted the terms.
    void forgetTheWelcome() {
        fs::remove_all(dataFolder() / "legal");
        json stored = json::parse(test::readFile(dataFolder() / "settings.json"));
        stored["onboardingComplete"] = false;
        test::writeFile(dataFolder() / "settings.json", stored.dump());
    }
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
        options.environment = test::withTestRunMark(
            {"DISPLAY=" + server_.name(), "HOME=" + (folder_ / "wm").string(),
             "XDG_CONFIG_HOME=" + (folder_ / "wm/config").string(),
             "XDG_CACHE_HOME=" + (folder_ / "wm/cache").string(),
             "XDG_DATA_HOME=" + (folder_ / "wm/data").string(),
             "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")});
        windowManager_ = std::make_unique<ChildProcess>(std::move(options));
        display_ = XOpenDisplay(server_.name().c_str());
        ASSERT_NE(display_, nullptr);
    }

    // settings.json, the accepted onboarding and an installed best-quality model, as a user who
    // went through the setup and the model installation leaves them; the runtime script of the
    // scripted worker.
    void prepareUser(const fs::path& runtimeScript, const json& scriptExtras = json::object()) {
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

        script_ = json{{"detectorDirectory", (folder_ / "detector").string()},
                       {"detectorFiles", detector},
                       {"parakeetFiles", parakeet},
                       {"parakeetText", kScriptedSentence},
                       {"startLog", (folder_ / "worker-starts").string()},
                       {"decodeLog", (folder_ / "worker-decodes").string()},
                       {"standardError", (folder_ / "worker-errors").string()}};
        script_.update(scriptExtras);
        test::writeFile(runtimeScript, script_.dump());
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
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "VELL_TEST_RUN_ID",
                                 "WEBKIT_DISABLE_COMPOSITING_MODE"})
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

    // Everything a dictation needs, up to the application's page loaded and the test's window
    // focused with kEarlierClipboard on the clipboard. The application's standard error (its system
    // log lines among them) goes to a file of the test.
    void setUpDictation(const json& scriptExtras = json::object()) {
        // A write to the microphone's FIFO after the sound server went must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        startDesktop();
        ASSERT_NE(display_, nullptr);
        microphone_ = std::make_unique<PipeMicrophone>(folder_ / "pulse");
        runtimeScript_ = folder_ / "runtime.json";
        prepareUser(runtimeScript_, scriptExtras);
        const fs::path applicationFolder = folder_ / "Quendle";
        layOutApplication(applicationFolder);
        phrase_ = spoken(folder_.path(), kSpokenPhrase);

        // The test's window: its own process, so GTK and the display are set up here.
        display_environment_ = std::make_unique<test::ScopedEnvironment>(
            std::map<std::string, std::optional<std::string>>{
                {"DISPLAY", server_.name()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}});
        g_set_prgname("end-to-end-notes");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // After the initialisation, which sets the class from the program name.
        gdk_set_program_class(kWindowClass);

        ChildProcess::Options options;
        options.executable = (applicationFolder / "bin" / "VellNative").string();
        options.environment = applicationEnvironment(microphone_->address(), runtimeScript_);
        // Children get /dev/null as their standard error; the shell execs the application (same
        // pid) with it pointed at the file.
        options.arguments = {"-c", "exec \"$0\" 2>>\"$1\"", options.executable,
                             (folder_ / "application-errors").string()};
        options.executable = "/bin/sh";
        application_ = std::make_unique<ChildProcess>(std::move(options));
        ASSERT_TRUE(pumpUntil([&] { return logged("interface_ready") > 0 || !application_->isRunning(); }, 120))
            << "the page never finished loading";
        ASSERT_TRUE(application_->isRunning()) << logText();

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Notes");
        gtk_window_set_default_size(GTK_WINDOW(window_), 300, 200);
        view_ = gtk_text_view_new();
        gtk_container_add(GTK_CONTAINER(window_), view_);
        windowNote_.emplace("the test's window (" + std::string(kWindowClass) + "): its text",
                            [this] { return windowText(); });
        gtk_widget_show_all(window_);
        gtk_widget_grab_focus(view_);
        ASSERT_TRUE(presentOwnWindow(60)) << "the window manager never focused the test's window";
        clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard_, kEarlierClipboard, -1);
        pumpUntil([] { return false; }, 0.3);
    }

    // Presents the test's window until the window manager gives it the focus; false when it never
    // did within `seconds`.
    bool presentOwnWindow(double seconds) {
        const Window own = GDK_WINDOW_XID(gtk_widget_get_window(window_));
        return pumpUntil(
            [&] {
                if (activeWindow(display_) == own) return true;
                gtk_window_present(GTK_WINDOW(window_));
                pumpUntil([] { return false; }, 0.2);
                return activeWindow(display_) == own;
            },
            seconds);
    }

    // Rewrites the scripted worker's script; a worker started from now on reads the new one.
    void rescript(const json& changes) {
        script_.update(changes);
        for (auto it = script_.begin(); it != script_.end();)
            it = it->is_null() ? script_.erase(it) : std::next(it);
        test::writeFile(runtimeScript_, script_.dump());
    }

    // Presses the shortcut and waits until the microphone is open; false when the start failed.
    bool startRecording() {
        const std::size_t opened = logged("audio_start_completed");
        const std::size_t failed = logged("recording_start_failed");
        for (int attempt = 0;; ++attempt) {
            const std::size_t requested = logged("recording_requested");
            const std::size_t admitted = logged("recording_request_admitted");
            if (!pressShortcut()) return false;
            if (!pumpUntil([&] { return logged("recording_requested") > requested; }, 15)) return false;
            // Both are logged in one turn of the application's loop, the second unless a stop
            // still finishing the previous dictation drops the press.
            if (pumpUntil([&] { return logged("recording_request_admitted") > admitted; }, 3)) break;
            if (attempt == 4) return false;
            pumpUntil([] { return false; }, 0.5);
        }
        // A press that came before the application's grab typed a space into the window.
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", -1);
        return pumpUntil([&] { return logged("audio_start_completed") > opened || logged("recording_start_failed") > failed; },
                         60) &&
               logged("recording_start_failed") == failed;
    }

    // Says the phrase between two half seconds of silence at the microphone's pace; answers the
    // seconds fed.
    double sayPhrase() {
        double fed = microphone_->say(std::vector<float>(kRate / 2, 0.0f));
        fed += microphone_->say(phrase_);
        fed += microphone_->say(std::vector<float>(kRate / 2, 0.0f));
        EXPECT_TRUE(pumpUntil([&] { return microphone_->quiet(); }, 60));
        pumpUntil([] { return false; }, 0.1);
        return fed;
    }

    // The text the scripted sentence becomes under the test user's settings.
    std::string expectedText() const {
        const VellSettings& s = settings_;
        std::string expected = VellTranscriptPipeline::normalizedText(
            VellTranscriptPipeline::process(kScriptedSentence, kScriptedSentence, s.wordReplacements,
                                            s.personalVocabulary, false, s.removeFillerWords)
                .text);
        if (s.appendTrailingSpace) expected += ' ';
        return expected;
    }

    std::string windowText() const {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string copy = text;
        g_free(text);
        return copy;
    }
    void clearWindow() { gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", -1); }

    std::string readClipboard() { return readSelection(clipboard_); }
    // The selection's text. Asked without a nested loop, so that an owner that never answers
    // cannot hold the test beyond its bound.
    std::string readSelection(GtkClipboard* selection) {
        struct Reading {
            bool done = false;
            std::string text;
        };
        auto reading = std::make_shared<Reading>();
        auto* held = new std::shared_ptr<Reading>(reading);
        gtk_clipboard_request_text(
            selection,
            +[](GtkClipboard*, const gchar* text, gpointer data) {
                auto* owner = static_cast<std::shared_ptr<Reading>*>(data);
                (*owner)->done = true;
                (*owner)->text = text ? text : "";
                delete owner;
            },
            held);
        pumpUntil([&] { return reading->done; }, 5);
        return reading->text;
    }
    // Waits up to `seconds` for the clipboard to hold `text`; answers what it holds then.
    std::string clipboardBecomes(const std::string& text, double seconds) {
        return selectionBecomes(clipboard_, text, seconds);
    }
    std::string selectionBecomes(GtkClipboard* selection, const std::string& text, double seconds) {
        std::string now;
        const double deadline = uptimeNow() + seconds;
        while ((now = readSelection(selection)) != text && uptimeNow() < deadline)
            pumpUntil([] { return false; }, 0.2);
        return now;
    }

    // The application's running child started as `name` with `arguments` first, or nothing.
    std::optional<pid_t> worker(const std::string& name, const std::vector<std::string>& arguments = {}) const {
        for (const pid_t pid : test::childrenOf(application_->pid())) {
            std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            std::vector<std::string> words;
            for (std::string word; std::getline(file, word, '\0');)
                words.push_back(word);
            if (words.empty() || fs::path(words[0]).filename() != name) continue;
            if (words.size() > arguments.size() && std::equal(arguments.begin(), arguments.end(), words.begin() + 1) &&
                !test::processGone(pid))
                return pid;
        }
        return std::nullopt;
    }

    std::string applicationErrors() const { return test::readFile(folder_ / "application-errors"); }

    // Lines "<pid> <seconds>" of the scripted worker's decodes.
    std::vector<std::pair<pid_t, double>> decodes() const {
        std::vector<std::pair<pid_t, double>> found;
        std::istringstream lines(test::readFile(folder_ / "worker-decodes"));
        pid_t pid = 0;
        double seconds = 0;
        while (lines >> pid >> seconds)
            found.emplace_back(pid, seconds);
        return found;
    }

    std::size_t historyCount() const {
        const json history = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
        return history.is_array() ? history.size() : 0;
    }

    int (*previousHandler_)(Display*, XErrorEvent*);
    test::TemporaryFolder folder_;
    fs::path home_ = folder_ / "home";
    test::PrivateXServer server_;
    std::unique_ptr<ChildProcess> windowManager_;
    Display* display_ = nullptr;
    std::unique_ptr<ChildProcess> application_;
    VellSettings settings_;
    json script_;
    fs::path runtimeScript_;
    std::unique_ptr<PipeMicrophone> microphone_;
    std::vector<float> phrase_;
    std::unique_ptr<test::ScopedEnvironment> display_environment_;
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    GtkClipboard* clipboard_ = nullptr;

    // What a failing case prints with its first failure: the application's support log (the
    // rotated files before it as far back as the last lines reach), its delivery records alone
    // (a long case's may lie further back), its standard error and the scripted worker's.
    test::FailureNote supportLogNote_{"the application's support log (XDG_STATE_HOME/Quendle/vell.log)",
                                      [this] { return test::supportLogText(logFile().parent_path()); }};
    test::FailureNote deliveriesNote_{"the application's delivery records in its support log", [this] {
                                          std::string records;
                                          std::istringstream lines(test::supportLogText(logFile().parent_path(),
                                                                                        100'000));
                                          for (std::string line; std::getline(lines, line);)
                                              for (const char* event : {"\"dictation_delivered\"",
                                                                        "\"dictation_completed\"",
                                                                        "\"desktop_session\"",
                                                                        "\"clipboard_snapshot_failed\"",
                                                                        "\"primary_snapshot_failed\""})
                                                  if (line.find(event) != std::string::npos) records += line + "\n";
                                          return records;
                                      }};
    test::FailureNote errorsNote_{"the application's standard error",
                                  test::FailureNote::file(folder_ / "application-errors")};
    test::FailureNote workerErrorsNote_{"the scripted recognition worker's standard error",
                                        test::FailureNote::file(folder_ / "worker-errors")};
    // Once the test's window exists.
    std::optional<test::FailureNote> windowNote_;
};

} // namespace vell::test::endToEnd
