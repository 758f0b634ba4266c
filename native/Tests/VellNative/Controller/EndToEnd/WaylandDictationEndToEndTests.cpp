// A whole dictation through the real application executable with a wlroots desktop beside the X
// server: the application's clipboard, paste and destination on the headless sway of this test
// process (its WAYLAND_DISPLAY), the shortcut as a sway user binds it: sway's own key binding runs
// the executable a second time with --toggle-dictation, which hands the toggle to the running copy.
// The text lands in a GTK 3 window on sway; the user's clipboard there is held by wl-copy.

#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

#include "Application/VellApplicationDelegate.hpp"

#include <poll.h>
#include <sys/syscall.h>

#include <ctime>

namespace vell::test::endToEnd {
namespace {

constexpr const char* kUsersWaylandClipboard = "what the user copied on sway";

// A session bus (dbus-daemon) of the test's own whose desktop portal is a stand-in started by
// D-Bus activation, as a desktop starts the real one at the first call: the stand-in writes sway's
// window tree at the moment it was started, waits a second (a cold portal is slow), and leaves
// without taking the portal's name, so that the caller's call fails as with no portal at all.
class PortalActivationBus {
  public:
    explicit PortalActivationBus(const fs::path& folder)
        : folder_(folder), record_(folder / "portal-started") {
        std::string address;
        socketFolder_ = writeActivationBusConfig(folder, address);
        const fs::path standIn = folder / "portal-stand-in";
        test::writeFile(standIn, "#!/bin/sh\n/usr/bin/swaymsg -s '" + test::sharedSway().ipcSocket() +
                                     "' -r -t get_tree > '" + record_.string() + ".new'\nmv '" +
                                     record_.string() + ".new' '" + record_.string() +
                                     "'\nsleep 1\nexit 1\n");
        fs::permissions(standIn, fs::perms::owner_all);
        test::writeFile(folder / "services" / "org.freedesktop.portal.Desktop.service",
                        "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" + standIn.string() +
                            "\n");
        ChildProcess::Options options;
        options.executable = "/usr/bin/dbus-daemon";
        options.arguments = {"--config-file=" + (folder / "bus.conf").string(), "--nofork"};
        daemon_ = std::make_unique<ChildProcess>(std::move(options));
        address_ = address;
        const fs::path socket = socketFolder_ / "bus";
        for (const double deadline = uptimeNow() + 20; !fs::exists(socket) && uptimeNow() < deadline;)
            ::usleep(20'000);
    }
    ~PortalActivationBus() {
        daemon_.reset();
        std::error_code ignored;
        if (!socketFolder_.empty()) fs::remove_all(socketFolder_, ignored);
    }
    PortalActivationBus(const PortalActivationBus&) = delete;
    PortalActivationBus& operator=(const PortalActivationBus&) = delete;

    const std::string& address() const noexcept { return address_; }
    // Sway's window tree when the portal was started; none while it was never asked for.
    std::optional<json> treeAtActivation() const {
        if (!fs::exists(record_)) return std::nullopt;
        return json::parse(test::readFile(record_), nullptr, false);
    }

  private:
    fs::path folder_;
    fs::path socketFolder_;
    fs::path record_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
};

class WaylandDictation : public Dictation {
  protected:
    // Every copy sway's binding started for this case ends with it: one that still runs (a press
    // that never reached the application, its copy stalled somewhere) would otherwise come to the
    // lock in the next case and take it over. The copy taken as the case's application
    // (holdSwayStartedCopy) ends quietly; any other fails the case, named.
    void TearDown() override {
        const fs::path open = folder_ / "sway-copies";
        if (!fs::exists(open)) return;
        // From here no launcher of this case starts the executable: each writes its record there
        // first. A copy that handed its request over may still be on its way out.
        std::error_code failed;
        fs::rename(open, folder_ / "sway-copies.ended", failed);
        EXPECT_FALSE(failed) << failed.message();
        const auto running = [&] {
            std::vector<SwayCopy> found;
            for (const SwayCopy& copy : swayCopies())
                if (!copy.ended && launcherRuns(copy.launcher)) found.push_back(copy);
            return found;
        };
        pumpUntil(
            [&] {
                const std::vector<SwayCopy> left = running();
                return std::all_of(left.begin(), left.end(), [&](const SwayCopy& copy) {
                    return copy.pid != 0 && copy.pid == heldSwayCopy_;
                });
            },
            20);
        for (const SwayCopy& copy : running()) {
            const std::string description = describe(copy);
            endSwayCopy(copy);
            if (copy.pid == 0 || copy.pid != heldSwayCopy_)
                ADD_FAILURE() << "a copy sway's binding started still ran at the end of the case: "
                              << description << "\n"
                              << swayCopiesText();
        }
    }

    // What setUpDictation does, with the destination and the user's clipboard on sway, up to the
    // start of the application.
    void prepareWaylandDesktop(bool openNotes = true) {
        ::signal(SIGPIPE, SIG_IGN);
        test::userKeyboard();
        startDesktop();
        ASSERT_NE(display_, nullptr);
        microphone_ = std::make_unique<PipeMicrophone>(folder_ / "pulse");
        runtimeScript_ = folder_ / "runtime.json";
        prepareUser(runtimeScript_);
        const fs::path applicationFolder = folder_ / "Quendle";
        layOutApplication(applicationFolder);
        phrase_ = spoken(folder_.path(), kSpokenPhrase);
        executable_ = (applicationFolder / "bin" / "VellNative").string();

        ChildProcess::Options copy;
        copy.executable = "/usr/bin/wl-copy";
        copy.arguments = {"--foreground", kUsersWaylandClipboard};
        userClipboard_ = std::make_unique<ChildProcess>(std::move(copy));
        ASSERT_TRUE(pumpUntil([&] { return waylandClipboard() == kUsersWaylandClipboard; }, 10));
        if (openNotes) this->openNotes();
    }

    void openNotes() {
        // The title names the user's document: it must not reach the history.
        notes_ = std::make_unique<test::WaylandWindow>("org.example.Notes",
                                                       "Salary review - Jane Doe.odt - Notes");
        ASSERT_TRUE(pumpUntil([&] { return notes_->focused(); }, 30)) << "sway never focused the window";
        settleEditor();
    }

    // A fresh sway tells the focused window of each change to the seat's keyboards (sway's
    // configuration read again, a keyboard that joins or becomes the seat's own) as leaving it and
    // entering it again. A key of the user's that the editor reports comes after every such change
    // of the set-up: from there on the editor's lines are what the case did.
    void settleEditor() {
        const auto shifts = [&] {
            const auto lines = notes_->lines();
            return std::count(lines.begin(), lines.end(), "key Shift_L -");
        };
        const auto before = shifts();
        auto& keyboard = test::userKeyboard();
        keyboard.press("Shift_L", true);
        keyboard.press("Shift_L", false);
        ASSERT_TRUE(pumpUntil([&] { return shifts() > before && notes_->focused(); }, 30))
            << "the editor never had the user's key: " << ::testing::PrintToString(notes_->lines());
        editorSettledAt_ = notes_->lines().size();
    }

    // The editor's lines since the desktop settled.
    std::vector<std::string> editorLinesSinceSettled() {
        const auto lines = notes_->lines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(editorSettledAt_, lines.size())),
                lines.end()};
    }

    // One whole dictation by sway's binding: the key starts it, the phrase is said, the key stops it,
    // and the application completes it.
    void dictateBySwayKeys() {
        const std::size_t completed = logged("dictation_completed");
        const std::size_t started = logged("audio_start_completed");
        ASSERT_TRUE(pressSwayShortcut());
        ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > started; }, 60)) << logText();
        sayPhrase();
        ASSERT_TRUE(pressSwayShortcut());
        ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > completed; }, 90)) << logText();
    }

    // A clipboard history keeper on sway, as cliphist runs (`wl-paste --watch cliphist store`):
    // `command` gets each new selection on its standard input.
    std::unique_ptr<ChildProcess> watchClipboard(const std::string& command) {
        ChildProcess::Options options;
        options.executable = "/usr/bin/wl-paste";
        options.arguments = {"--watch", "sh", "-c", command};
        options.environment = test::withTestRunMark(
            {"WAYLAND_DISPLAY=" + test::sharedSway().display(),
             "XDG_RUNTIME_DIR=" + test::sharedSway().runtimeFolder().string(), "PATH=/usr/bin:/bin"});
        return std::make_unique<ChildProcess>(std::move(options));
    }

    // A clipboard keeper that serves each new text again through a wl-copy of its own, so that a
    // copy outlives the program that made it: clipman as it runs by default. Its copies fork away
    // from it; each carries VELL_TEST_KEEPER in its environment, by which the case ends them.
    std::unique_ptr<ChildProcess> keepClipboard() {
        ChildProcess::Options options;
        options.executable = "/usr/bin/wl-paste";
        options.arguments = {"-t", "text", "--watch", "/usr/bin/clipman",
                             "--histpath=" + (folder_ / "clipman.json").string(), "store"};
        options.environment = test::withTestRunMark(
            {"WAYLAND_DISPLAY=" + test::sharedSway().display(),
             "XDG_RUNTIME_DIR=" + test::sharedSway().runtimeFolder().string(), "PATH=/usr/bin:/bin",
             "HOME=" + folder_.path().string(), "VELL_TEST_KEEPER=" + folder_.path().string()});
        return std::make_unique<ChildProcess>(std::move(options));
    }
    // Ends the keeper's copies that serve the clipboard on their own.
    void endKeeperCopies() {
        const std::string mark = "VELL_TEST_KEEPER=" + folder_.path().string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string environment = test::readFile(entry.path() / "environ");
            if (environment.find(mark + '\0') == std::string::npos && !environment.ends_with(mark)) continue;
            ::kill(std::stoi(name), SIGTERM);
        }
    }
    // A reader that polls the clipboard, as a user's own script or a sync tool does: a new wl-paste
    // every fifth of a second.
    std::unique_ptr<ChildProcess> pollClipboard(const fs::path& record) {
        ChildProcess::Options options;
        options.executable = "/bin/sh";
        options.arguments = {"-c", "while :; do wl-paste -n > /dev/null && echo >> '" + record.string() +
                                       "'; sleep 0.2; done"};
        options.environment = test::withTestRunMark(
            {"WAYLAND_DISPLAY=" + test::sharedSway().display(),
             "XDG_RUNTIME_DIR=" + test::sharedSway().runtimeFolder().string(), "PATH=/usr/bin:/bin"});
        return std::make_unique<ChildProcess>(std::move(options));
    }

    // GNOME Terminal as a Wayland client (its app id is its program's name), with the keyboard
    // focus; its program writes every byte the terminal sends it to `input`. Null when it never
    // came (the failure says why).
    std::unique_ptr<GnomeTerminal> openGnomeTerminal(const fs::path& input) {
        const fs::path state = folder_ / "gnome-terminal";
        auto terminal = std::make_unique<GnomeTerminal>(
            state,
            std::vector<std::string>{"WAYLAND_DISPLAY=" + test::sharedSway().display(),
                                     "XDG_RUNTIME_DIR=" + test::sharedSway().runtimeFolder().string(),
                                     "GDK_BACKEND=wayland", "HOME=" + state.string(),
                                     "XDG_CONFIG_HOME=" + (state / "config").string(),
                                     "XDG_CACHE_HOME=" + (state / "cache").string()},
            input);
        const bool focused = pumpUntil(
            [&] {
                return fs::exists(input) &&
                       test::runProgram("/usr/bin/swaymsg", {"-s", test::sharedSway().ipcSocket(),
                                                             "[app_id=\"gnome-terminal-server\"] focus"})
                               .status == 0;
            },
            90);
        if (!focused) {
            ADD_FAILURE() << "gnome-terminal never started: " << terminal->errors();
            return nullptr;
        }
        pumpUntil([] { return false; }, 0.5);
        return terminal;
    }

    // The whole output as sway shows it, through the screencopy protocol; null when grim fails.
    GdkPixbuf* screenshot(const std::string& name) {
        const fs::path file = folder_ / (name + ".png");
        const auto taken = test::runProgram(
            "/usr/bin/grim", {file.string()},
            std::vector<std::string>{"WAYLAND_DISPLAY=" + test::sharedSway().display(),
                                     "XDG_RUNTIME_DIR=" + test::sharedSway().runtimeFolder().string()});
        if (taken.status != 0) return nullptr;
        // Kept for a person to look at where the run asks for it.
        if (const char* keep = std::getenv("VELL_TEST_SCREENSHOT_DIR"); keep != nullptr && keep[0] != '\0') {
            std::error_code ignored;
            fs::copy_file(file, fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing,
                          ignored);
        }
        return gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    }

    // The share of pixels in the rectangle that differ between two shots of the same size.
    static double changedShare(GdkPixbuf* before, GdkPixbuf* after, int x, int y, int width, int height) {
        const int channels = gdk_pixbuf_get_n_channels(before);
        const int stride = gdk_pixbuf_get_rowstride(before);
        const guchar* a = gdk_pixbuf_get_pixels(before);
        const guchar* b = gdk_pixbuf_get_pixels(after);
        int changed = 0;
        for (int row = y; row < y + height; ++row)
            for (int column = x; column < x + width; ++column) {
                const int at = row * stride + column * channels;
                int difference = 0;
                for (int c = 0; c < 3; ++c)
                    difference += std::abs(static_cast<int>(a[at + c]) - static_cast<int>(b[at + c]));
                if (difference > 30) ++changed;
            }
        return static_cast<double>(changed) / (width * height);
    }

    // The user's session environment for the application.
    std::vector<std::string> sessionEnvironment() {
        std::vector<std::string> environment = applicationEnvironment(microphone_->address(), runtimeScript_);
        environment.push_back("WAYLAND_DISPLAY=" + test::sharedSway().display());
        // A session without X: GTK on Wayland and no DISPLAY at all.
        if (waylandOnly_) {
            std::erase_if(environment,
                          [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
            for (std::string& entry : environment)
                if (entry == "GDK_BACKEND=x11") entry = "GDK_BACKEND=wayland";
        }
        if (!sessionBus_.empty())
            for (std::string& entry : environment)
                if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS="))
                    entry = "DBUS_SESSION_BUS_ADDRESS=" + sessionBus_;
        // A session with XWayland has its X display; otherwise the test's own X server stands in.
        if (!test::sharedSway().xDisplay().empty())
            for (std::string& entry : environment)
                if (entry.starts_with("DISPLAY=")) entry = "DISPLAY=" + test::sharedSway().xDisplay();
        // One runtime folder for the session, as a real one has: the copy sway starts finds the
        // running one's lock and socket there.
        for (std::string& entry : environment)
            if (entry.starts_with("XDG_RUNTIME_DIR="))
                entry = "XDG_RUNTIME_DIR=" + test::sharedSway().runtimeFolder().string();
        return environment;
    }

    // The two lines README gives a sway user, read by sway once per process: they run a launcher
    // that stands for the login session (it sets the session's environment, here this test's),
    // and it runs the executable with the argument. Each test writes the launcher anew. Each run
    // of the binding leaves a record in sway-copies/<the launcher's pid>: when sway started it
    // (the launcher's process start, in clock ticks after boot), when it ran, with what arguments,
    // when and as which pid the executable started, and when it ended with what status; so that a
    // press that never reached the application tells where its time went, and the test can end
    // every copy sway started. A launcher that sway started before this test was set up belongs
    // to an earlier test's press and starts nothing.
    void bindSwayKeys() {
        const fs::path launcher = test::sharedSway().runtimeFolder() / "vell-session-launcher";
        const fs::path copies = folder_ / "sway-copies";
        const fs::path copy = folder_ / "sway-session-copy";
        fs::create_directories(copies);
        const auto quote = [](const std::string& text) {
            std::string quoted = "'";
            for (const char c : text)
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            return quoted + "'";
        };
        const long long setUpAt =
            static_cast<long long>(continuousNow() * static_cast<double>(::sysconf(_SC_CLK_TCK)));
        {
            std::ofstream script(copy);
            script << "#!/bin/sh\n[ -d " << quote(copies.string()) << " ] || exit 1\n"
                   << "echo \"started $(date +%s.%N) $$\" >&3\nexec env -i";
            for (const std::string& entry : sessionEnvironment())
                script << " " << quote(entry);
            script << " " << quote(executable_) << " \"$@\" 2>>"
                   << quote((folder_ / "application-errors").string()) << " 3>&-\n";
        }
        {
            std::ofstream script(launcher.string() + ".new");
            script << "#!/bin/sh\nforked=$(cut -d' ' -f22 /proc/$$/stat)\n[ \"$forked\" -ge " << setUpAt
                   << " ] || exit 0\nexec 3>>" << quote(copies.string()) << "/$$\n"
                   << "echo \"ran $(date +%s.%N) $forked $*\" >&3\n"
                   << quote(copy.string())
                   << " \"$@\"\nstatus=$?\necho \"ended $(date +%s.%N) $status\" >&3\n";
        }
        for (const fs::path& file : {copy, fs::path(launcher.string() + ".new")})
            fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        fs::rename(launcher.string() + ".new", launcher);
        static bool configured = false;
        if (configured) return;
        ASSERT_TRUE(test::sharedSway().configure("bindsym --no-repeat Ctrl+Mod1+space exec " +
                                                 launcher.string() +
                                                 " --toggle-dictation\n"
                                                 "bindsym --no-repeat Ctrl+Mod1+x exec " +
                                                 launcher.string() + " --cancel-dictation\n"));
        configured = true;
        // Read again, the configuration gives every keyboard of the seat its keymap anew.
        if (notes_) settleEditor();
    }

    // `x11Session`: started as in an X11 session (no WAYLAND_DISPLAY), on the test's X server.
    void startApplication(bool waylandWindows = false, bool x11Session = false) {
        ChildProcess::Options options;
        options.environment = sessionEnvironment();
        if (x11Session)
            std::erase_if(*options.environment,
                          [](const std::string& entry) { return entry.starts_with("WAYLAND_DISPLAY="); });
        if (waylandWindows)
            for (std::string& entry : *options.environment)
                if (entry == "GDK_BACKEND=x11") entry = "GDK_BACKEND=wayland";
        options.arguments = {"-c", "exec \"$0\" 2>>\"$1\"", executable_,
                             (folder_ / "application-errors").string()};
        options.executable = "/bin/sh";
        application_ = std::make_unique<ChildProcess>(std::move(options));
        ASSERT_TRUE(
            pumpUntil([&] { return logged("interface_ready") > 0 || !application_->isRunning(); }, 120))
            << "the page never finished loading";
        ASSERT_TRUE(application_->isRunning()) << logText();
    }

    void setUpWaylandDictation() {
        prepareWaylandDesktop();
        ASSERT_FALSE(HasFatalFailure());
        bindSwayKeys();
        ASSERT_FALSE(HasFatalFailure());
        startApplication();
    }

    // One run of sway's binding as its launcher recorded it; times in seconds since the epoch.
    struct SwayCopy {
        pid_t launcher = 0;
        std::string arguments;
        std::optional<double> forked, ran, started, ended;
        pid_t pid = 0; // the executable's, once started
        std::optional<int> status;
    };
    std::vector<SwayCopy> swayCopies() const {
        std::vector<SwayCopy> copies;
        // When the launchers' clock (boot time, in ticks) reads zero, on the wall clock.
        const double bootedAt = wallNow() - continuousNow();
        for (const fs::path& folder : {folder_ / "sway-copies", folder_ / "sway-copies.ended"}) {
            std::error_code missing;
            for (const fs::directory_entry& entry : fs::directory_iterator(folder, missing)) {
                SwayCopy copy;
                copy.launcher = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
                std::istringstream lines(test::readFile(entry.path()));
                for (std::string line; std::getline(lines, line);) {
                    std::istringstream words(line);
                    std::string what;
                    double at = 0;
                    words >> what >> at;
                    if (what == "ran") {
                        long long ticks = 0;
                        words >> ticks;
                        copy.forked = bootedAt + static_cast<double>(ticks) /
                                                     static_cast<double>(::sysconf(_SC_CLK_TCK));
                        copy.ran = at;
                        std::getline(words >> std::ws, copy.arguments);
                    } else if (what == "started") {
                        copy.started = at;
                        words >> copy.pid;
                    } else if (what == "ended") {
                        copy.ended = at;
                        int status = 0;
                        if (words >> status) copy.status = status;
                    }
                }
                copies.push_back(std::move(copy));
            }
        }
        std::sort(copies.begin(), copies.end(),
                  [](const SwayCopy& a, const SwayCopy& b) { return a.ran.value_or(0) < b.ran.value_or(0); });
        return copies;
    }

    // Hours, minutes and seconds to the millisecond, UTC (as the support log's timestamps).
    static std::string clockTime(double epochSeconds) {
        const auto whole = static_cast<std::time_t>(epochSeconds);
        std::tm parts{};
        ::gmtime_r(&whole, &parts);
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                      static_cast<int>((epochSeconds - static_cast<double>(whole)) * 1000));
        return text;
    }

    static std::string commandLine(pid_t pid) {
        std::string words = test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(words.begin(), words.end(), '\0', ' ');
        while (!words.empty() && words.back() == ' ')
            words.pop_back();
        return words;
    }
    static char processState(pid_t pid) {
        const std::string line = test::readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 ? line[close + 2] : '?';
    }
    static pid_t parentOf(pid_t pid) {
        const std::string line = test::readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = line.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    }
    // Whether `pid` is still a launcher of sway's binding (not a pid used again since).
    static bool launcherRuns(pid_t pid) {
        return !test::processGone(pid) &&
               commandLine(pid).find(
                   (test::sharedSway().runtimeFolder() / "vell-session-launcher").string()) !=
                   std::string::npos;
    }

    static std::string describe(const SwayCopy& copy) {
        std::ostringstream text;
        text << "\"" << copy.arguments << "\": sway started its launcher (pid " << copy.launcher << ") at "
             << (copy.forked ? clockTime(*copy.forked) : "?") << ", which ran at "
             << (copy.ran ? clockTime(*copy.ran) : "?");
        if (copy.started)
            text << "; the executable started at " << clockTime(*copy.started) << " as pid " << copy.pid;
        else
            text << "; the executable never started";
        if (copy.ended)
            text << "; ended at " << clockTime(*copy.ended) << " with status " << copy.status.value_or(-1);
        else if (launcherRuns(copy.launcher)) {
            // Where it waits: the launcher for its child, the child (the executable, or the
            // script before it) in its own state (T: stopped, D: waiting on a disk).
            text << "; still running: the launcher in state " << processState(copy.launcher);
            for (const pid_t child : test::childrenOf(copy.launcher))
                text << ", its child pid " << child << " (" << commandLine(child) << ") in state "
                     << processState(child);
        } else
            text << "; its launcher is gone without a record of the end";
        return text.str();
    }
    std::string swayCopiesText() const {
        std::string text = "sway's binding ran (times UTC):\n";
        const std::vector<SwayCopy> copies = swayCopies();
        for (const SwayCopy& copy : copies)
            text += "  " + describe(copy) + "\n";
        if (copies.empty()) text += "  never\n";
        return text;
    }

    // Every process that has the single-instance lock file in sway's runtime folder open, and
    // which of them holds the lock (its descriptor's fdinfo lists it).
    static std::vector<std::pair<pid_t, bool>> lockOpeners() {
        std::error_code failed;
        const fs::path lock = fs::weakly_canonical(
            test::sharedSway().runtimeFolder() / VellApplicationDelegate::lockFileName, failed);
        std::vector<std::pair<pid_t, bool>> found;
        for (const fs::directory_entry& process : fs::directory_iterator("/proc", failed)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(process.path().filename().c_str()));
            if (pid <= 0) continue;
            std::error_code unreadable;
            for (const fs::directory_entry& descriptor :
                 fs::directory_iterator(process.path() / "fd", unreadable)) {
                std::error_code gone;
                if (fs::read_symlink(descriptor.path(), gone) != lock) continue;
                const std::string info =
                    test::readFile(process.path() / "fdinfo" / descriptor.path().filename());
                found.emplace_back(pid, info.find("\nlock:") != std::string::npos);
            }
        }
        return found;
    }
    static std::string lockText() {
        std::string text = "the single-instance lock:";
        const auto openers = lockOpeners();
        for (const auto& [pid, holds] : openers)
            text += std::string(holds ? " held by pid " : " open in pid ") + std::to_string(pid) + " (" +
                    commandLine(pid) + ");";
        if (openers.empty()) text += " held by no process";
        return text + "\n";
    }

    // What tells where a press's time went: the runs of sway's binding and their copies, the lock's
    // holder, the application's errors and the support log.
    std::string swayReport() const {
        return swayCopiesText() + lockText() + "the application's errors:\n" +
               test::readFile(folder_ / "application-errors") + "the support log:\n" + logText();
    }

    // Takes the copy sway's binding started that became the running application (it holds the
    // lock) as the case's own: it ends with the case without a failure. False when there is none.
    bool holdSwayStartedCopy() {
        for (const auto& [pid, holds] : lockOpeners())
            for (const SwayCopy& copy : swayCopies())
                if (holds && copy.pid == pid && !copy.ended) {
                    heldSwayCopy_ = pid;
                    return true;
                }
        return false;
    }

    // Kills what runs of the copy (the executable, or the launcher before it started one) and
    // waits until its launcher has ended.
    static void endSwayCopy(const SwayCopy& copy) {
        const auto endThrough = [](int pidfd) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            pollfd ended{pidfd, POLLIN, 0};
            ::poll(&ended, 1, 15000);
            ::close(pidfd);
        };
        const int launcher = static_cast<int>(::syscall(SYS_pidfd_open, copy.launcher, 0));
        if (launcher < 0) return;
        // Checked once the descriptor is held, so that no process given the pid since is hit.
        if (!launcherRuns(copy.launcher)) {
            ::close(launcher);
            return;
        }
        for (const pid_t child : test::childrenOf(copy.launcher)) {
            const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
            if (descriptor < 0) continue;
            if (parentOf(child) == copy.launcher)
                endThrough(descriptor);
            else
                ::close(descriptor);
        }
        // It notes the end of its child and leaves.
        pollfd ended{launcher, POLLIN, 0};
        if (::poll(&ended, 1, 10000) == 1)
            ::close(launcher);
        else
            endThrough(launcher);
    }

    // Ctrl+Alt+Space on the seat's keyboard, which sway's binding takes; succeeds once the running
    // copy has the toggle, else tells where the press's time went.
    // `held`: seconds the keys stay down, as a user who holds them.
    ::testing::AssertionResult pressSwayShortcut(double seconds = 30, double held = 0) {
        const std::size_t before = logged("shortcut_received");
        const double pressedAt = wallNow();
        auto& keyboard = test::userKeyboard();
        for (const char* key : {"Control_L", "Alt_L", "space"})
            keyboard.press(key, true);
        if (held > 0) pumpUntil([] { return false; }, held);
        for (const char* key : {"space", "Alt_L", "Control_L"})
            keyboard.press(key, false);
        if (pumpUntil([&] { return logged("shortcut_received") > before; }, seconds))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the press at " << clockTime(pressedAt)
                                             << " UTC never reached the application (no shortcut_received by "
                                             << clockTime(wallNow()) << ")\n"
                                             << swayReport();
    }

    std::optional<std::string> waylandClipboard() {
        const auto result = test::runProgram("/usr/bin/wl-paste", {"--no-newline"});
        if (result.status != 0) return std::nullopt;
        return result.output;
    }

    // Whether the editor kept the keyboard focus up to the paste. The paste's virtual keyboard
    // brings the seat a keymap of its own, which sway tells the focused window as leaving and
    // entering it again just before the keys; until then the editor never lost the focus.
    // An X11 window also sees our own Alt+Space grab take the keyboard while Space is down (X11
    // tells it as focus leaving and coming back): that pair right after its Alt is not counted.
    static ::testing::AssertionResult focusKeptUntilPaste(std::vector<std::string> lines) {
        for (auto alt = std::find(lines.begin(), lines.end(), "key Alt_L -"); alt != lines.end();
             alt = std::find(alt + 1, lines.end(), "key Alt_L -"))
            if (lines.end() - alt >= 3 && *(alt + 1) == "unfocused" && *(alt + 2) == "focused")
                alt = lines.erase(alt + 1, alt + 3) - 1;
        const auto paste = std::find(lines.begin(), lines.end(), "key v C");
        if (paste == lines.end())
            return ::testing::AssertionFailure() << "no paste in " << ::testing::PrintToString(lines);
        auto untilPaste = paste;
        if (paste - lines.begin() >= 3 && *(paste - 3) == "unfocused" && *(paste - 2) == "focused")
            untilPaste = paste - 3;
        if (std::count(lines.begin(), untilPaste, "unfocused") != 0)
            return ::testing::AssertionFailure() << "focus lost in " << ::testing::PrintToString(lines);
        return ::testing::AssertionSuccess();
    }

    // Whether a screenshot taken during a dictation shows the waveform widget (332 by 76) centred
    // 12 pixels below the top of the output and nothing where it would be at the bottom.
    static ::testing::AssertionResult widgetAtTheTop(GdkPixbuf* before, GdkPixbuf* during) {
        const int width = gdk_pixbuf_get_width(during);
        const int height = gdk_pixbuf_get_height(during);
        if (width != gdk_pixbuf_get_width(before)) return ::testing::AssertionFailure() << "sizes differ";
        const int widgetX = (width - 332) / 2;
        const double top = changedShare(before, during, widgetX + 20, 12 + 10, 332 - 40, 76 - 20);
        const double bottom =
            changedShare(before, during, widgetX + 20, height - 36 - 76 + 10, 332 - 40, 76 - 20);
        if (top > 0.5 && bottom < 0.05) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "changed at the top centre " << top << ", at the bottom " << bottom;
    }

    // A screenshot once no widget shows at the top centre any more (the previous dictation's may
    // linger: on Wayland it does not fade); null when grim fails or the widget stays.
    GdkPixbuf* screenshotWithoutWidget(const std::string& name) {
        for (const double deadline = uptimeNow() + 20; uptimeNow() < deadline;) {
            GdkPixbuf* shot = screenshot(name);
            if (shot == nullptr) return nullptr;
            // The widget's dark backdrop (the windows behind it are light there).
            const int channels = gdk_pixbuf_get_n_channels(shot);
            const int stride = gdk_pixbuf_get_rowstride(shot);
            const guchar* pixels = gdk_pixbuf_get_pixels(shot);
            const int x = (gdk_pixbuf_get_width(shot) - 332) / 2 + 20;
            int dark = 0;
            for (int row = 30; row < 76; ++row)
                for (int column = x; column < x + 332 - 40; ++column) {
                    const guchar* pixel = pixels + row * stride + column * channels;
                    if (pixel[0] < 80 && pixel[1] < 80 && pixel[2] < 80) ++dark;
                }
            if (dark < (76 - 30) * (332 - 40) / 5) return shot;
            g_object_unref(shot);
            pumpUntil([] { return false; }, 0.5);
        }
        return nullptr;
    }

    void setWidgetPosition(const std::string& position) {
        json stored = json::parse(test::readFile(dataFolder() / "settings.json"));
        stored["recordingWidgetPosition"] = position;
        test::writeFile(dataFolder() / "settings.json", stored.dump());
    }

    // The window tree as sway's IPC tells it: every window (app id, or X11 class, and title) and
    // the one with the keyboard focus.
    struct SwayWindows {
        std::vector<std::string> applications;
        std::string focused;
    };
    // The first node of sway's tree for which `matches` holds; null where none does.
    static json swayNode(const std::function<bool(const json&)>& matches) {
        json found;
        const std::function<void(const json&)> visit = [&](const json& node) {
            if (!node.is_object() || !found.is_null()) return;
            if (matches(node)) found = node;
            for (const char* key : {"nodes", "floating_nodes"})
                if (node.contains(key) && node[key].is_array())
                    for (const json& child : node[key])
                        visit(child);
        };
        visit(json::parse(test::sharedSway().tree().value_or("null"), nullptr, false));
        return found;
    }
    // Sway's node of the window of `application`; null when it has none.
    static json swayWindow(const std::string& application) {
        return swayNode(
            [&](const json& node) { return node.contains("app_id") && node["app_id"] == application; });
    }
    // The window with the keyboard focus; an empty object where none has it.
    static json focusedSwayWindow() {
        json found =
            swayNode([](const json& node) { return node.value("focused", false) && node.contains("pid"); });
        return found.is_null() ? json::object() : found;
    }
    // The titles of the other shown windows of `process` whose frames overlap its window titled
    // `title`, floating ones included: sway keeps a floating window above every tiled one.
    static std::vector<std::string> swayWindowsOver(pid_t process, const std::string& title) {
        std::vector<json> windows;
        const std::function<void(const json&)> visit = [&](const json& node) {
            if (!node.is_object()) return;
            if (node.value("pid", 0) == process && node.contains("rect")) windows.push_back(node);
            for (const char* key : {"nodes", "floating_nodes"})
                if (node.contains(key) && node[key].is_array())
                    for (const json& child : node[key])
                        visit(child);
        };
        visit(json::parse(test::sharedSway().tree().value_or("null"), nullptr, false));
        std::vector<std::string> found;
        const auto window = std::find_if(windows.begin(), windows.end(),
                                         [&](const json& node) { return node.value("name", "") == title; });
        if (window == windows.end()) return found;
        const auto overlaps = [](const json& a, const json& b) {
            const json &r = a["rect"], &s = b["rect"];
            const int ax = r.value("x", 0), ay = r.value("y", 0), bx = s.value("x", 0), by = s.value("y", 0);
            return ax < bx + s.value("width", 0) && bx < ax + r.value("width", 0) &&
                   ay < by + s.value("height", 0) && by < ay + r.value("height", 0);
        };
        for (const json& other : windows)
            if (&other != &*window && other.value("visible", false) && overlaps(*window, other))
                found.push_back(other.value("name", ""));
        return found;
    }
    // Whether sway ran `command` (swaymsg's status).
    static bool swayCommand(const std::string& command) {
        const auto ran =
            test::runProgram("/usr/bin/swaymsg", {"-s", test::sharedSway().ipcSocket(), command});
        return ran.status == 0;
    }
    static SwayWindows swayWindows() {
        SwayWindows found;
        const json tree = json::parse(test::sharedSway().tree().value_or("null"), nullptr, false);
        const std::function<void(const json&)> visit = [&](const json& node) {
            if (!node.is_object()) return;
            if (node.value("type", "") == "con" || node.value("type", "") == "floating_con") {
                std::string application;
                if (node.contains("app_id") && node["app_id"].is_string())
                    application = node["app_id"].get<std::string>();
                else if (node.contains("window_properties") && node["window_properties"].is_object())
                    application = node["window_properties"].value("class", "");
                if (!application.empty()) {
                    found.applications.push_back(application);
                    if (node.value("focused", false)) found.focused = application;
                }
            }
            for (const char* key : {"nodes", "floating_nodes"})
                if (node.contains(key) && node[key].is_array())
                    for (const json& child : node[key])
                        visit(child);
        };
        visit(tree);
        return found;
    }

    std::unique_ptr<ChildProcess> userClipboard_;
    std::unique_ptr<test::WaylandWindow> notes_;
    // How many of the editor's lines came before the desktop settled (settleEditor).
    std::size_t editorSettledAt_ = 0;
    std::string executable_;
    // The copy of sway's binding that is the case's application; 0: none.
    pid_t heldSwayCopy_ = 0;
    // The session has no X server (the application's windows on Wayland, no DISPLAY).
    bool waylandOnly_ = false;
    // The session bus the application gets; empty: none.
    std::string sessionBus_;
};

TEST_F(WaylandDictation, ASpokenPhraseIsPastedIntoASwayWindowAndTheClipboardThereIsGivenBack) {
    setUpWaylandDictation();
    ASSERT_FALSE(HasFatalFailure());
    const auto session = logRecords();
    const auto chosen = std::find_if(session.begin(), session.end(), [](const json& record) {
        return record.value("event", "") == "desktop_session";
    });
    ASSERT_NE(chosen, session.end()) << logText();
    EXPECT_EQ((*chosen)["fields"], (json{{"clipboard", "wlr-data-control"},
                                         {"paste_keystroke", "virtual-keyboard"},
                                         {"frontmost_app", "wlr-foreign-toplevel"}}));
    const auto facilities = std::find_if(session.begin(), session.end(), [](const json& record) {
        return record.value("event", "") == "desktop_facilities";
    });
    ASSERT_NE(facilities, session.end()) << logText();
    EXPECT_EQ((*facilities)["fields"].value("shortcuts", ""), "second-start") << facilities->dump();
    EXPECT_EQ((*facilities)["fields"].value("paste_keystroke", ""), "virtual-keyboard") << facilities->dump();

    // Another client holds Alt+Space and Alt+X on the layout the user switches to: the X11 grabs are
    // refused there, but sway's bindings serve, so that is no loss to tell the user of.
    test::TestClient other(server_.name());
    ASSERT_TRUE(other.grab(XK_space, Mod3Mask));
    ASSERT_TRUE(other.grab(XK_x, Mod3Mask));
    other.moveAltToMod3();

    // Held past sway's key repeat, the keys still toggle once.
    const std::size_t opened = logged("audio_start_completed");
    ASSERT_TRUE(pressSwayShortcut(30, 1.5));
    ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > opened; }, 60)) << logText();
    sayPhrase();
    ASSERT_TRUE(pressSwayShortcut());
    ASSERT_TRUE(
        pumpUntil([&] { return logged("dictation_completed") > 0 || !application_->isRunning(); }, 90))
        << logText() << test::readFile(folder_ / "worker-errors");
    EXPECT_EQ(logged("shortcut_received"), 2u) << logText();

    const std::string expected = expectedText();
    EXPECT_TRUE(pumpUntil([&] { return notes_->said("text " + expected); }, 30))
        << ::testing::PrintToString(notes_->lines());
    json completed;
    for (const json& record : logRecords())
        if (record.value("event", "") == "dictation_completed") completed = record;
    EXPECT_EQ(completed["fields"].value("delivery", ""), "pasted") << completed.dump();
    const json history = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
    ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
    EXPECT_EQ(history[0]["wasAutoPasted"], true);
    EXPECT_EQ(history[0].value("application", ""), "org.example.Notes") << "the app id, never the title";

    std::optional<std::string> clipboard;
    EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == kUsersWaylandClipboard; }, 30))
        << clipboard.value_or("<none>");
    EXPECT_EQ(logged("shortcut_lost"), 0u) << logText();
    EXPECT_EQ(logged("cancel_shortcut_unavailable"), 0u) << logText();

    // A terminal: foot pastes with Control+Shift+V (Control+V would give its program a control
    // character). Its program writes every byte foot sends it to a file (raw mode, echoed on the
    // screen); the user's clipboard comes back.
    const fs::path input = folder_ / "foot-input";
    ChildProcess::Options options;
    options.executable = "/usr/bin/foot";
    options.arguments = {"sh", "-c", "stty raw; exec cat > '" + input.string() + "'"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("LC_ALL=")) environment.emplace_back(*entry);
    environment.push_back("LC_ALL=C.UTF-8");
    options.environment = std::move(environment);
    ChildProcess foot(std::move(options));
    ASSERT_TRUE(pumpUntil(
        [&] {
            return fs::exists(input) &&
                   test::runProgram("/usr/bin/swaymsg",
                                    {"-s", test::sharedSway().ipcSocket(), "[app_id=\"foot\"] focus"})
                           .status == 0;
        },
        60))
        << "foot never started";
    pumpUntil([] { return false; }, 0.5);
    dictateBySwayKeys();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(pumpUntil([&] { return test::readFile(input) == expected; }, 30))
        << "foot sent \"" << test::readFile(input) << "\"";
    if (GdkPixbuf* shot = screenshot("sway-foot-after-paste")) g_object_unref(shot);
    for (const json& record : logRecords())
        if (record.value("event", "") == "dictation_completed") completed = record;
    EXPECT_EQ(completed["fields"].value("delivery", ""), "pasted") << completed.dump();
    const json withFoot = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
    ASSERT_TRUE(withFoot.is_array() && withFoot.size() == 2) << withFoot.dump();
    const auto newest = std::max_element(withFoot.begin(), withFoot.end(), [](const json& a, const json& b) {
        return a.value("createdAt", 0.0) < b.value("createdAt", 0.0);
    });
    EXPECT_EQ(newest->value("application", ""), "Foot") << "its desktop entry's name";
    EXPECT_EQ((*newest)["wasAutoPasted"], true);
    EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == kUsersWaylandClipboard; }, 30))
        << clipboard.value_or("<none>");

    // GNOME Terminal as a Wayland client (its app id is its program's name), which lost pastes that
    // came too soon after the clipboard changed, with two clipboard history keepers reading every
    // change: one reads it once, the other twice (its second read by a wl-paste it starts, as tools
    // that fetch more than one type do). Neither may hurry the keys (the terminal would lose the
    // paste) nor make a paste count that never came. Beside them a keeper that serves each copy
    // again (the clipboard changes after our write, to exactly our text: no copy of the user's)
    // and a reader that polls: twenty dictations in a row, none lost, each pasted, the user's
    // clipboard back after each.
    const fs::path once = folder_ / "watcher-once", twice = folder_ / "watcher-twice";
    const auto singleReader = watchClipboard("cat > /dev/null; echo >> '" + once.string() + "'");
    const auto twoReads = watchClipboard("cat > /dev/null; wl-paste -n -t text/plain > /dev/null; echo >> '" +
                                         twice.string() + "'");
    const auto readsOf = [](const fs::path& file) {
        const std::string text = test::readFile(file);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    // Each has read the clipboard there was when it started.
    ASSERT_TRUE(pumpUntil([&] { return readsOf(once) > 0 && readsOf(twice) > 0; }, 30)) << "the watchers never read";
    struct KeeperCopiesEnded {
        std::function<void()> end;
        ~KeeperCopiesEnded() { end(); }
    } keeperCopiesEnded{[this] { endKeeperCopies(); }};
    auto keeper = keepClipboard();
    const fs::path polls = folder_ / "poller-reads";
    auto poller = pollClipboard(polls);
    ASSERT_TRUE(pumpUntil([&] { return readsOf(polls) > 0; }, 30)) << "the poller never read";
    const fs::path gnomeInput = folder_ / "gnome-terminal-input";
    const auto terminal = openGnomeTerminal(gnomeInput);
    ASSERT_NE(terminal, nullptr);
    std::string typed;
    for (int dictation = 1; dictation <= 20; ++dictation) {
        SCOPED_TRACE("dictation " + std::to_string(dictation));
        const std::size_t readBefore = readsOf(once);
        dictateBySwayKeys();
        ASSERT_FALSE(HasFatalFailure());
        typed += expected;
        ASSERT_TRUE(pumpUntil([&] { return test::readFile(gnomeInput) == typed; }, 30))
            << "gnome-terminal sent \"" << test::readFile(gnomeInput) << "\"";
        for (const json& record : logRecords())
            if (record.value("event", "") == "dictation_completed") completed = record;
        EXPECT_EQ(completed["fields"].value("delivery", ""), "pasted") << completed.dump();
        EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == kUsersWaylandClipboard; }, 30))
            << clipboard.value_or("<none>");
        // The transcript and the user's clipboard put back: the watchers read both.
        EXPECT_TRUE(pumpUntil([&] { return readsOf(once) >= readBefore + 2; }, 10)) << readsOf(once);
    }
    // The second watcher's last read (of the user's clipboard put back) may still be on its way.
    EXPECT_TRUE(pumpUntil([&] { return readsOf(twice) >= 41u; }, 30)) << readsOf(twice);
    const json all = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
    ASSERT_TRUE(all.is_array()) << all.dump();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const json& record) { return record["wasAutoPasted"] == true; }),
              22)
        << all.dump();

    // An application that takes no paste keys reads nothing; the watchers' reads, before the keys
    // and after them, are no paste, nor are the poller's (alone: the keeper's copy would serve its
    // reads), nor the keeper's copy of our text: the transcript is copied, and stays on the
    // clipboard.
    test::WaylandWindow ignoring("org.example.Ignoring", "Ignoring", "--ignore-keys");
    ASSERT_TRUE(pumpUntil([&] { return ignoring.focused(); }, 30)) << "sway never focused the window";
    keeper.reset();
    endKeeperCopies();
    std::size_t ignored = 23;
    for (const bool withKeeper : {false, true}) {
        SCOPED_TRACE(withKeeper ? "with the keeper" : "with the poller");
        if (withKeeper) {
            poller.reset();
            keeper = keepClipboard();
        }
        const std::size_t polled = readsOf(polls);
        const std::size_t keys = ignoring.linesStartingWith("key v").size();
        dictateBySwayKeys();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(pumpUntil([&] { return ignoring.linesStartingWith("key v").size() > keys; }, 10))
            << ::testing::PrintToString(ignoring.lines());
        json delivered;
        for (const json& record : logRecords())
            if (record.value("event", "") == "dictation_delivered") delivered = record;
        EXPECT_EQ(delivered["fields"], (json{{"delivery", "copied"}, {"reason", "pasteNotRead"}})) << logText();
        const json last = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
        ASSERT_TRUE(last.is_array() && last.size() == ignored) << last.dump();
        EXPECT_EQ(std::count_if(last.begin(), last.end(),
                                [](const json& record) { return record["wasAutoPasted"] == true; }),
                  22)
            << "the last is not pasted";
        EXPECT_EQ(waylandClipboard(), expected);
        pumpUntil([] { return false; }, 1.5);
        EXPECT_EQ(waylandClipboard(), expected) << "nothing is put back over the transcript";
        if (!withKeeper) {
            EXPECT_GT(readsOf(polls), polled) << "the poller read while the paste was awaited";
        }
        ++ignored;
    }
}

TEST_F(WaylandDictation, TheBoundKeyThatStartsTheApplicationStartsTheDictationToo) {
    // Nothing runs yet: sway's binding starts the application itself.
    prepareWaylandDesktop();
    ASSERT_FALSE(HasFatalFailure());
    bindSwayKeys();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pressSwayShortcut(120));
    ASSERT_TRUE(holdSwayStartedCopy());
    ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > 0; }, 60)) << logText();
    sayPhrase();
    ASSERT_TRUE(pressSwayShortcut());
    ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > 0; }, 90))
        << logText() << test::readFile(folder_ / "worker-errors");
    EXPECT_TRUE(pumpUntil([&] { return notes_->said("text " + expectedText()); }, 30))
        << ::testing::PrintToString(notes_->lines());
    EXPECT_EQ(logged("app_started"), 1u) << "one copy, started by the key";
}

// A session without X, as a sway user's often is: the key the user bound starts the application
// with its windows on Wayland. It starts the dictation and shows no window: the editor keeps the
// keyboard focus through the whole dictation, and the text lands in it.
TEST_F(WaylandDictation, TheBoundKeyThatStartsTheApplicationLeavesTheFocusInTheEditor) {
    waylandOnly_ = true;
    prepareWaylandDesktop();
    ASSERT_FALSE(HasFatalFailure());
    bindSwayKeys();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pressSwayShortcut(120));
    ASSERT_TRUE(holdSwayStartedCopy());
    ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > 0; }, 60)) << logText();
    // A window that opened would have had its first frame by now.
    pumpUntil([] { return false; }, 2.0);
    SwayWindows windows = swayWindows();
    EXPECT_EQ(windows.focused, "org.example.Notes") << ::testing::PrintToString(windows.applications);
    EXPECT_EQ(std::count(windows.applications.begin(), windows.applications.end(), "com.vell.app"), 0)
        << ::testing::PrintToString(windows.applications);
    sayPhrase();
    ASSERT_TRUE(pressSwayShortcut());
    ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > 0; }, 90))
        << logText() << test::readFile(folder_ / "worker-errors");
    EXPECT_TRUE(pumpUntil([&] { return notes_->said("text " + expectedText()); }, 30))
        << ::testing::PrintToString(notes_->lines());
    EXPECT_TRUE(focusKeptUntilPaste(editorLinesSinceSettled()));
    windows = swayWindows();
    EXPECT_EQ(windows.focused, "org.example.Notes") << ::testing::PrintToString(windows.applications);
    EXPECT_EQ(logged("interface_ready"), 0u) << "the page loads only with the window";
}

// The same start before the user has accepted the terms: that needs the user, so the window opens
// and no dictation starts before them. Tiled beside the editor it gets half the screen, and draws
// itself at that size: nothing of it (the terms' buttons) lies beyond what sway shows.
TEST_F(WaylandDictation, TheBoundKeyOpensTheWindowWhereTheTermsAreStillToBeAccepted) {
    waylandOnly_ = true;
    prepareWaylandDesktop();
    ASSERT_FALSE(HasFatalFailure());
    forgetTheWelcome();
    bindSwayKeys();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pressSwayShortcut(120));
    ASSERT_TRUE(holdSwayStartedCopy());
    EXPECT_TRUE(pumpUntil(
        [&] {
            const SwayWindows windows = swayWindows();
            return std::count(windows.applications.begin(), windows.applications.end(), "com.vell.app") == 1;
        },
        60))
        << ::testing::PrintToString(swayWindows().applications);
    EXPECT_TRUE(pumpUntil([&] { return logged("interface_ready") > 0; }, 60)) << logText();
    // Sway shows the window in its tile, less than half the screen beside the editor; what the
    // window draws beyond the tile is cut off. Drawn at the tile's size, the terms' dialog ends
    // inside it: along the tile's right and bottom edges the page's darkened backdrop shows, evenly,
    // and a little further in the dialog's lighter face (in a light and in a dark theme alike).
    const json window = swayWindow("com.vell.app");
    ASSERT_FALSE(window.is_null());
    const int left = window["rect"]["x"].get<int>() + window["window_rect"]["x"].get<int>();
    const int top = window["rect"]["y"].get<int>() + window["window_rect"]["y"].get<int>();
    const int width = window["window_rect"]["width"].get<int>();
    const int height = window["window_rect"]["height"].get<int>();
    EXPECT_LE(width, 640) << "not tiled beside the editor: " << window.dump();
    std::vector<std::string> runPast;
    const auto dialogInsideTheTile = [&] {
        GdkPixbuf* shot = screenshot("terms-at-key-start");
        if (shot == nullptr) return false;
        const auto brightness = [&](int x, int y) {
            const guchar* pixel = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                                  x * gdk_pixbuf_get_n_channels(shot);
            return pixel[0] + pixel[1] + pixel[2];
        };
        // From the last pixel inside the tile at (x, y) inwards by (dx, dy).
        const auto endsBefore = [&](int x, int y, int dx, int dy) {
            const int edge = brightness(x, y);
            for (int step = 1; step < 3; ++step)
                if (std::abs(brightness(x + step * dx, y + step * dy) - edge) > 6) return false;
            for (int step = 3; step < 60; ++step)
                if (brightness(x + step * dx, y + step * dy) - edge > 40) return true;
            return false;
        };
        runPast.clear();
        for (const int y : {top + height / 4, top + height / 2, top + 3 * height / 4})
            if (!endsBefore(left + width - 1, y, -1, 0))
                runPast.push_back("right edge at " + std::to_string(y));
        if (!endsBefore(left + width / 2, top + height - 1, 0, -1)) runPast.push_back("bottom edge");
        g_object_unref(shot);
        return runPast.empty();
    };
    EXPECT_TRUE(pumpUntil(dialogInsideTheTile, 30))
        << "the dialog runs past the tile " << window["rect"].dump() << window["window_rect"].dump()
        << " at its " << ::testing::PrintToString(runPast);
    // The page shows the terms; the press asked for no dictation, so no widget waits at "starting"
    // behind the window for the user's answer.
    EXPECT_EQ(logged("recording_requested"), 0u) << logText();
    EXPECT_EQ(logged("recording_widget_requested"), 0u) << logText();
    EXPECT_EQ(logged("audio_start_completed"), 0u) << "no dictation before the terms";
}

// Once the terms are shown in the window's page, each further press of the bound key brings that
// window forward from behind another application's window: a Wayland window cannot take the focus
// by itself, and the press reaches the application as a command, not as a key it saw. Closed by the
// user, the window goes (with no panel here, the "still running" notice comes up); with a
// fullscreen window on top, where sway gives a window that appears no focus of its own, the next
// press brings the terms back in front, once sway shows their window again, and the notice goes.
TEST_F(WaylandDictation, TheTermsComeForwardAtEachPressFromBehindAnotherWindow) {
    waylandOnly_ = true;
    prepareWaylandDesktop(false);
    ASSERT_FALSE(HasFatalFailure());
    forgetTheWelcome();
    bindSwayKeys();
    ASSERT_FALSE(HasFatalFailure());
    startApplication(true);
    ASSERT_FALSE(HasFatalFailure());
    const pid_t application = application_->pid();
    const auto termsInFront = [&] {
        const json focused = focusedSwayWindow();
        return focused.value("app_id", "") == "com.vell.app" && focused.value("pid", 0) == application &&
               focused.value("name", "") == "Quendle";
    };
    // The first press asks for the terms in the page of the window, which has the focus already.
    ASSERT_TRUE(pressSwayShortcut());
    ASSERT_TRUE(pumpUntil(termsInFront, 30)) << test::sharedSway().tree().value_or("");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("behind another window, round " + std::to_string(round));
        test::WaylandWindow other("org.example.Other", "Other window " + std::to_string(round));
        ASSERT_TRUE(pumpUntil([&] { return other.focused(); }, 30)) << "sway never focused the other window";
        ASSERT_TRUE(pressSwayShortcut());
        EXPECT_TRUE(pumpUntil(termsInFront, 30)) << test::sharedSway().tree().value_or("");
        EXPECT_TRUE(pumpUntil([&] { return !other.focused(); }, 10)) << "the other window kept the keyboard";
    }

    const auto shown = [&](const std::string& title) {
        return !swayNode([&](const json& node) {
                    return node.value("pid", 0) == application && node.value("name", "") == title;
                }).is_null();
    };
    ASSERT_TRUE(swayCommand("[pid=" + std::to_string(application) + " title=\"^Quendle$\"] kill"));
    ASSERT_TRUE(pumpUntil([&] { return !shown("Quendle") && shown("Quendle is still running"); }, 30))
        << test::sharedSway().tree().value_or("");
    test::WaylandWindow other("org.example.Other", "Other window on top");
    ASSERT_TRUE(pumpUntil([&] { return other.focused(); }, 30)) << "sway never focused the other window";
    ASSERT_TRUE(swayCommand("[app_id=\"org.example.Other\"] fullscreen enable"));
    ASSERT_TRUE(pumpUntil([&] { return focusedSwayWindow().value("fullscreen_mode", 0) == 1; }, 30))
        << test::sharedSway().tree().value_or("");
    ASSERT_TRUE(pressSwayShortcut());
    // In front and whole: the notice, which sway floats above the tiled terms, went as they came.
    EXPECT_TRUE(pumpUntil([&] { return termsInFront() && swayWindowsOver(application, "Quendle").empty(); }, 30))
        << "the first press after the window was closed; over the terms: "
        << ::testing::PrintToString(swayWindowsOver(application, "Quendle")) << "\n"
        << test::sharedSway().tree().value_or("") << "\n"
        << logText();
    EXPECT_TRUE(pumpUntil([&] { return !other.focused(); }, 10)) << "the other window kept the keyboard";
    EXPECT_EQ(logged("recording_requested"), 0u) << "a press started a dictation before the terms";
}

// A desktop that starts its portal service at the first call, and a cold service takes seconds:
// the main window is on the screen before the application asks for the portal, and the page still
// loads once the call has failed.
TEST_F(WaylandDictation, TheMainWindowShowsBeforeThePortalIsAsked) {
    prepareWaylandDesktop(false);
    ASSERT_FALSE(HasFatalFailure());
    PortalActivationBus bus(folder_ / "session-bus");
    sessionBus_ = bus.address();
    startApplication(true);
    ASSERT_FALSE(HasFatalFailure());
    // A Wayland session uses the portal: it is asked, after the window came.
    ASSERT_TRUE(pumpUntil([&] { return bus.treeAtActivation().has_value(); }, 30)) << logText();
    std::vector<std::string> applications;
    const std::function<void(const json&)> visit = [&](const json& node) {
        if (!node.is_object()) return;
        if (node.contains("app_id") && node["app_id"].is_string())
            applications.push_back(node["app_id"].get<std::string>());
        for (const char* key : {"nodes", "floating_nodes"})
            if (node.contains(key) && node[key].is_array())
                for (const json& child : node[key])
                    visit(child);
    };
    visit(*bus.treeAtActivation());
    EXPECT_EQ(std::count(applications.begin(), applications.end(), "com.vell.app"), 1)
        << "the portal was asked before the window showed: " << ::testing::PrintToString(applications);
}

// An X11 session uses no portal: the application never has the bus start one.
TEST_F(WaylandDictation, AnX11SessionNeverAsksForThePortal) {
    prepareWaylandDesktop(false);
    ASSERT_FALSE(HasFatalFailure());
    PortalActivationBus bus(folder_ / "session-bus");
    sessionBus_ = bus.address();
    startApplication(false, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pumpUntil([&] { return logged("desktop_facilities") > 0; }, 30)) << logText();
    pumpUntil([] { return false; }, 3.0);
    EXPECT_FALSE(bus.treeAtActivation().has_value()) << "the portal service was started";
}

// The application's own windows on sway (GDK's Wayland backend, as a user's session starts it):
// the recording widget is a layer surface on the overlay layer that takes no keyboard, so the
// editor keeps the focus through the whole dictation, and it sits where "Widget position" says.
TEST_F(WaylandDictation, TheWidgetOfAWaylandApplicationNeverTakesTheFocusAndSitsWhereTheSettingSays) {
    prepareWaylandDesktop(false);
    ASSERT_FALSE(HasFatalFailure());
    setWidgetPosition("top");
    bindSwayKeys();
    ASSERT_FALSE(HasFatalFailure());
    startApplication(true);
    ASSERT_FALSE(HasFatalFailure());
    // The editor opens after the application's main window, as a user turns to it.
    openNotes();
    ASSERT_FALSE(HasFatalFailure());
    pumpUntil([] { return false; }, 1.0);
    GdkPixbuf* before = screenshot("sway-before-dictation");
    ASSERT_NE(before, nullptr);

    const std::size_t opened = logged("audio_start_completed");
    ASSERT_TRUE(pressSwayShortcut());
    ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > opened; }, 60)) << logText();
    pumpUntil([] { return false; }, 1.0);
    GdkPixbuf* during = screenshot("sway-widget-top");
    ASSERT_NE(during, nullptr);
    sayPhrase();
    ASSERT_TRUE(pressSwayShortcut());
    ASSERT_TRUE(
        pumpUntil([&] { return logged("dictation_completed") > 0 || !application_->isRunning(); }, 90))
        << logText() << test::readFile(folder_ / "worker-errors");
    EXPECT_TRUE(pumpUntil([&] { return notes_->said("text " + expectedText()); }, 30))
        << ::testing::PrintToString(notes_->lines());
    EXPECT_TRUE(focusKeptUntilPaste(editorLinesSinceSettled()));
    EXPECT_TRUE(widgetAtTheTop(before, during));
    g_object_unref(before);
    g_object_unref(during);
}

// The same session with XWayland, as sway runs it by default: the application on X11 through
// XWayland (its clipboard, paste and destination still on sway) or on GDK's Wayland backend, the
// editor an X11 window on XWayland or a Wayland one.
class WaylandDictationOnXWayland : public WaylandDictation {
  protected:
    static void SetUpTestSuite() { test::sharedSwayRunsXWayland() = true; }

    void SetUp() override {
        if (test::sharedSway().xDisplay().empty())
            GTEST_SKIP() << "this process's sway runs without XWayland: run the suite alone";
    }

    void openEditor(bool onX11, const std::string& title) {
        notes_.reset();
        notes_ = std::make_unique<test::WaylandWindow>("org.example.Notes", title, std::nullopt,
                                                       onX11 ? test::sharedSway().xDisplay() : "");
        ASSERT_TRUE(pumpUntil([&] { return notes_->focused(); }, 30)) << "sway never focused the editor";
        settleEditor();
    }

    // Alt+Space on the user's keyboard: the application's own X11 grab, which XWayland serves while
    // an X11 window has the focus.
    ::testing::AssertionResult pressX11Shortcut() {
        const std::size_t before = logged("shortcut_received");
        auto& keyboard = test::userKeyboard();
        keyboard.press("Alt_L", true);
        keyboard.press("space", true);
        keyboard.press("space", false);
        keyboard.press("Alt_L", false);
        if (pumpUntil([&] { return logged("shortcut_received") > before; }, 15))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << logText();
    }

    // One dictation into the focused editor, started by `start` and stopped by sway's binding: the
    // text is pasted after what the editor held, the user's clipboard comes back, the editor keeps
    // the focus, and the history records the editor's application. Screenshots before and during
    // it are kept under `name`.
    void dictateIntoEditor(const std::function<::testing::AssertionResult()>& start, const std::string& held,
                           const std::string& name, const std::string& application) {
        pumpUntil([] { return false; }, 1.0);
        GdkPixbuf* before = screenshotWithoutWidget(name + "-before");
        ASSERT_NE(before, nullptr) << "no screenshot, or the last widget never went";
        const std::size_t opened = logged("audio_start_completed");
        const std::size_t completed = logged("dictation_completed");
        ASSERT_TRUE(start());
        ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > opened; }, 60)) << logText();
        pumpUntil([] { return false; }, 1.0);
        GdkPixbuf* during = screenshot(name + "-widget");
        ASSERT_NE(during, nullptr);
        const double saying = uptimeNow();
        sayPhrase();
        const double pressed = uptimeNow();
        ASSERT_TRUE(pressSwayShortcut());
        const double answered = uptimeNow();
        ASSERT_TRUE(pumpUntil(
            [&] { return logged("dictation_completed") > completed || !application_->isRunning(); }, 90))
            << logText() << test::readFile(folder_ / "worker-errors")
            << test::readFile(folder_ / "application-errors") << "the phrase took " << pressed - saying
            << " s; the stop's press was answered after " << answered - pressed << " s";
        EXPECT_TRUE(pumpUntil([&] { return notes_->said("text " + held + expectedText()); }, 30))
            << ::testing::PrintToString(notes_->lines());
        json last;
        for (const json& record : logRecords())
            if (record.value("event", "") == "dictation_completed") last = record;
        EXPECT_EQ(last["fields"].value("delivery", ""), "pasted") << last.dump();
        std::optional<std::string> clipboard;
        EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == kUsersWaylandClipboard; }, 30))
            << clipboard.value_or("<none>") << "\n" << logText();
        EXPECT_TRUE(focusKeptUntilPaste(editorLinesSinceSettled()));
        EXPECT_TRUE(widgetAtTheTop(before, during));
        g_object_unref(before);
        g_object_unref(during);
        const json history = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
        ASSERT_TRUE(history.is_array() && !history.empty()) << history.dump();
        const auto record =
            std::max_element(history.begin(), history.end(), [](const json& a, const json& b) {
                return a.value("createdAt", 0.0) < b.value("createdAt", 0.0);
            });
        EXPECT_EQ(record->value("application", ""), application) << history.dump();
        EXPECT_EQ((*record)["wasAutoPasted"], true) << history.dump();
    }

    void startOnXWayland(bool waylandWindows) {
        prepareWaylandDesktop(false);
        ASSERT_FALSE(HasFatalFailure());
        setWidgetPosition("top");
        bindSwayKeys();
        ASSERT_FALSE(HasFatalFailure());
        startApplication(waylandWindows);
    }

    // CopyQ as it first starts (a fresh configuration), an X11 client on XWayland.
    std::vector<std::string> copyqEnvironment() {
        const fs::path home = folder_ / "copyq";
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all);
        return {"DISPLAY=" + test::sharedSway().xDisplay(), "HOME=" + home.string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                "QT_QPA_PLATFORM=xcb", "PATH=/usr/bin:/bin"};
    }
    // The texts CopyQ keeps, newest first, one a line.
    std::string copyqItems() {
        return test::runProgram("/usr/bin/copyq",
                                {"eval", "--", "for (var i = 0; i < size(); ++i) print(str(read(i)) + '\\n')"},
                                copyqEnvironment())
            .output;
    }

    // Dictations into xterm on XWayland with CopyQ reading each new clipboard through XWayland: sway
    // reads our text for it, mostly before the keys, and again for xterm's paste (Shift+Insert, the
    // primary selection) after them. Each paste arrives and counts, and the user's clipboard and
    // primary selection come back.
    void dictateIntoXtermBesideCopyQ(int dictations) {
        constexpr const char* usersPrimary = "what the user selected on sway";
        ChildProcess::Options selected;
        selected.executable = "/usr/bin/wl-copy";
        selected.arguments = {"--foreground", "--primary", usersPrimary};
        ChildProcess userPrimary(std::move(selected));
        const auto primarySelection = [] {
            const auto result = test::runProgram("/usr/bin/wl-paste", {"--primary", "--no-newline"});
            return result.status == 0 ? std::optional<std::string>(result.output) : std::nullopt;
        };
        ASSERT_TRUE(pumpUntil([&] { return primarySelection() == usersPrimary; }, 10));

        const fs::path input = folder_ / "xterm-input";
        ChildProcess::Options terminal;
        terminal.executable = "/usr/bin/xterm";
        terminal.arguments = {"-e", "sh", "-c", "stty raw; exec cat > '" + input.string() + "'"};
        terminal.environment = std::vector<std::string>{"DISPLAY=" + test::sharedSway().xDisplay(),
                                                        "HOME=" + folder_.path().string(), "LANG=C.UTF-8",
                                                        "PATH=/usr/bin:/bin"};
        ChildProcess xterm(std::move(terminal));
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(input) && swayWindows().focused == "XTerm"; }, 60))
            << "xterm never had the focus";
        pumpUntil([] { return false; }, 0.5);

        ChildProcess::Options manager;
        manager.executable = "/usr/bin/copyq";
        manager.environment = copyqEnvironment();
        ChildProcess copyq(std::move(manager));
        struct Ended {
            std::function<void()> end;
            ~Ended() { end(); }
        } ended{[this] { test::runProgram("/usr/bin/copyq", {"exit"}, copyqEnvironment()); }};
        // CopyQ keeps what is copied once it runs: the user copies again until it has it. sway lets an
        // X11 client read the clipboard only while an X11 window has the focus, as xterm has now.
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (copyqItems().find(kUsersWaylandClipboard) != std::string::npos) return true;
                ChildProcess::Options copy;
                copy.executable = "/usr/bin/wl-copy";
                copy.arguments = {"--foreground", kUsersWaylandClipboard};
                userClipboard_ = std::make_unique<ChildProcess>(std::move(copy));
                pumpUntil([] { return false; }, 0.5);
                return false;
            },
            60))
            << "CopyQ never kept the user's copy";

        const std::string expected = expectedText();
        std::string typed;
        for (int dictation = 1; dictation <= dictations; ++dictation) {
            SCOPED_TRACE("dictation " + std::to_string(dictation));
            dictateBySwayKeys();
            ASSERT_FALSE(HasFatalFailure());
            typed += expected;
            EXPECT_TRUE(pumpUntil([&] { return test::readFile(input) == typed; }, 30))
                << "xterm sent \"" << test::readFile(input) << "\"";
            json completed;
            for (const json& record : logRecords())
                if (record.value("event", "") == "dictation_completed") completed = record;
            EXPECT_EQ(completed["fields"].value("delivery", ""), "pasted") << logText();
            const json history = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
            ASSERT_TRUE(history.is_array() && !history.empty()) << history.dump();
            const auto newest = std::max_element(history.begin(), history.end(), [](const json& a, const json& b) {
                return a.value("createdAt", 0.0) < b.value("createdAt", 0.0);
            });
            EXPECT_EQ(newest->value("application", ""), "XTerm") << history.dump();
            EXPECT_EQ((*newest)["wasAutoPasted"], true) << history.dump();
            std::optional<std::string> clipboard;
            EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == kUsersWaylandClipboard; }, 30))
                << clipboard.value_or("<none>");
            EXPECT_TRUE(pumpUntil([&] { return (clipboard = primarySelection()) == usersPrimary; }, 30))
                << clipboard.value_or("<none>");
            // The manager read the transcript: sway read it for CopyQ as well as for xterm.
            EXPECT_NE(copyqItems().find(expected), std::string::npos) << copyqItems();
        }
    }
};

// The application on X11 through XWayland. A program types into the X11 editor with a keymap of
// its own, which XWayland loads: the application's X11 grab stays in force, so the user's very
// next Alt+Space reaches it, and nothing tells of a lost shortcut.
TEST_F(WaylandDictationOnXWayland, AnApplicationOnXWaylandPastesIntoAnX11AndAWaylandWindow) {
    startOnXWayland(false);
    ASSERT_FALSE(HasFatalFailure());
    openEditor(true, "Salary review - Jane Doe.odt - Notes");
    ASSERT_FALSE(HasFatalFailure());
    {
        test::UserKeyboardStandIn typist(kTypistKeymap);
        for (const char* key : {"h", "i"}) {
            typist.press(key, true);
            typist.press(key, false);
        }
        ASSERT_TRUE(pumpUntil([&] { return notes_->said("text hi"); }, 10))
            << ::testing::PrintToString(notes_->lines());
    }
    dictateIntoEditor([&] { return pressX11Shortcut(); }, "hi", "xwayland-app-x11-editor",
                      "Org.example.Notes");
    ASSERT_FALSE(HasFatalFailure());

    openEditor(false, "Notes");
    ASSERT_FALSE(HasFatalFailure());
    dictateIntoEditor([&] { return pressSwayShortcut(); }, "", "xwayland-app-wayland-editor",
                      "org.example.Notes");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(logged("shortcut_lost"), 0u) << logText();
    EXPECT_EQ(logged("cancel_shortcut_unavailable"), 0u) << logText();
}

// The application's own windows on GDK's Wayland backend, its X11 grabs on XWayland.
TEST_F(WaylandDictationOnXWayland, AWaylandApplicationPastesIntoAnX11AndAWaylandWindow) {
    startOnXWayland(true);
    ASSERT_FALSE(HasFatalFailure());
    openEditor(true, "Notes");
    ASSERT_FALSE(HasFatalFailure());
    dictateIntoEditor([&] { return pressSwayShortcut(); }, "", "wayland-app-x11-editor", "Org.example.Notes");
    ASSERT_FALSE(HasFatalFailure());

    openEditor(false, "Notes");
    ASSERT_FALSE(HasFatalFailure());
    dictateIntoEditor([&] { return pressSwayShortcut(); }, "", "wayland-app-wayland-editor",
                      "org.example.Notes");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(logged("shortcut_lost"), 0u) << logText();
}

// An X11 clipboard manager on XWayland has sway read each of our texts before the keys, as it
// reads for every X11 client; the X server names which client asked for each read, so the
// paste into xterm counts all the same, with the application on XWayland or on Wayland.
TEST_F(WaylandDictationOnXWayland, APasteIntoXtermCountsBesideAnX11ClipboardManager) {
    startOnXWayland(false);
    ASSERT_FALSE(HasFatalFailure());
    dictateIntoXtermBesideCopyQ(2);
}

TEST_F(WaylandDictationOnXWayland, APasteIntoXtermCountsBesideAnX11ClipboardManagerForAWaylandApplication) {
    startOnXWayland(true);
    ASSERT_FALSE(HasFatalFailure());
    dictateIntoXtermBesideCopyQ(1);
}

} // namespace
} // namespace vell::test::endToEnd
