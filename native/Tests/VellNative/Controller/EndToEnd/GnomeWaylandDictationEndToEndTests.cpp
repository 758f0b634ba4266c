// A whole dictation through the real application executable on GNOME 43's own stack, headless:
// mutter with XWayland, the real portal with GNOME's backend, the RemoteDesktop dialog answered as
// a user would. The application starts as a GNOME session starts it (GTK chooses its backend), the
// dictation is toggled by the command a GNOME custom shortcut runs, and the text lands in a GTK 3
// window on the Wayland side, which X11 cannot name.

#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"
#include "VellPlatform/GnomeRemoteDesktop/GnomeDesktop.hpp"
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

namespace vell::test::endToEnd {
namespace {

constexpr const char* kUsersGnomeClipboard = "what the user copied on GNOME";

// An override-redirect window mapped on `display` and wider than a pointer's, the first found:
// the recording widget, where our windows are the only X11 ones. Its rectangle on the screen.
std::optional<std::array<int, 4>> overrideRedirectPanel(Display* display) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return std::nullopt;
    std::optional<std::array<int, 4>> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
        if (attributes.override_redirect && attributes.map_state == IsViewable &&
            attributes.c_class == InputOutput && attributes.width > 100)
            found = std::array<int, 4>{attributes.x, attributes.y, attributes.width, attributes.height};
    }
    if (children != nullptr) XFree(children);
    return found;
}

// The X11 side of the screen (XWayland's root: our windows; Wayland windows are not in it) as a
// PNG where VELL_TEST_SCREENSHOT_DIR asks for it.
void keepXWaylandShot(Display* display, const std::string& name) {
    const char* keep = std::getenv("VELL_TEST_SCREENSHOT_DIR");
    if (keep == nullptr || keep[0] == '\0') return;
    XWindowAttributes attributes;
    XGetWindowAttributes(display, DefaultRootWindow(display), &attributes);
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, attributes.width, attributes.height,
                              AllPlanes, ZPixmap);
    if (image == nullptr) return;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            guchar* at = pixels + y * stride + x * 3;
            at[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
            at[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
            at[2] = static_cast<guchar>(pixel & image->blue_mask);
        }
    XDestroyImage(image);
    gdk_pixbuf_save(pixbuf, (fs::path(keep) / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

class GnomeWaylandDictation : public Dictation {
  protected:
    static void SetUpTestSuite() { desktop = new GnomeDesktop(); }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    static inline GnomeDesktop* desktop = nullptr;

    ~GnomeWaylandDictation() override {
        if (xwayland_ != nullptr) XCloseDisplay(xwayland_);
    }

    // The session's environment as GNOME gives it to the application: no GDK_BACKEND, so GTK takes
    // the Wayland display; XWayland's DISPLAY beside it; the desktop's bus with its portal.
    std::vector<std::string> sessionEnvironment() {
        std::vector<std::string> environment = applicationEnvironment(microphone_->address(), runtimeScript_);
        std::erase_if(environment, [](const std::string& entry) {
            return entry.starts_with("GDK_BACKEND=") || entry.starts_with("DISPLAY=") ||
                   entry.starts_with("DBUS_SESSION_BUS_ADDRESS=");
        });
        const fs::path wayland = fs::path(std::getenv("XDG_RUNTIME_DIR")) / std::getenv("WAYLAND_DISPLAY");
        for (const std::string& entry :
             {"WAYLAND_DISPLAY=" + wayland.string(), "DISPLAY=" + std::string(std::getenv("DISPLAY")),
              "XAUTHORITY=" + std::string(std::getenv("XAUTHORITY")),
              "DBUS_SESSION_BUS_ADDRESS=" + desktop->busAddress(), std::string("XDG_CURRENT_DESKTOP=GNOME"),
              std::string("XDG_SESSION_TYPE=wayland"), std::string("GSETTINGS_BACKEND=memory")})
            environment.push_back(entry);
        return environment;
    }

    // The command a GNOME custom shortcut runs; true once the running copy has the toggle.
    bool runToggleCommand() {
        const std::size_t before = logged("shortcut_received");
        ChildProcess::Options options;
        options.executable = executable_;
        options.arguments = {"--toggle-dictation"};
        options.environment = sessionEnvironment();
        ChildProcess command(std::move(options));
        if (!pumpUntil([&] { return !command.isRunning(); }, 60)) return false;
        return pumpUntil([&] { return logged("shortcut_received") > before; }, 30);
    }

    std::unique_ptr<test::WaylandWindow> source_;
    std::unique_ptr<test::WaylandWindow> editor_;
    std::string executable_;
    Display* xwayland_ = nullptr;
};

// The widget is an override-redirect window on XWayland at the top centre that never takes the
// focus; the text is pasted into the focused Wayland window through the RemoteDesktop keyboard,
// the user's clipboard (a Wayland application's copy) comes back, and the history names no
// application, for nothing on GNOME names it.
TEST_F(GnomeWaylandDictation, ASpokenPhraseIsPastedIntoTheFocusedWaylandWindowOfGnome) {
    ::signal(SIGPIPE, SIG_IGN);
    microphone_ = std::make_unique<PipeMicrophone>(folder_ / "pulse");
    runtimeScript_ = folder_ / "runtime.json";
    prepareUser(runtimeScript_);
    json stored = json::parse(test::readFile(dataFolder() / "settings.json"));
    stored["recordingWidgetPosition"] = "top";
    test::writeFile(dataFolder() / "settings.json", stored.dump());
    const fs::path applicationFolder = folder_ / "Quendle";
    layOutApplication(applicationFolder);
    phrase_ = spoken(folder_.path(), kSpokenPhrase);
    executable_ = (applicationFolder / "bin" / "VellNative").string();
    xwayland_ = XOpenDisplay(std::getenv("DISPLAY"));
    ASSERT_NE(xwayland_, nullptr);

    // The user copied something in a Wayland application.
    source_ = std::make_unique<test::WaylandWindow>("org.example.Source", "Source", kUsersGnomeClipboard);
    ASSERT_TRUE(pumpUntil([&] { return source_->said("copied"); }, 30));

    ChildProcess::Options options;
    options.environment = sessionEnvironment();
    options.arguments = {"-c", "exec \"$0\" 2>>\"$1\"", executable_,
                         (folder_ / "application-errors").string()};
    options.executable = "/bin/sh";
    application_ = std::make_unique<ChildProcess>(std::move(options));
    // The desktop asks whether the application may type, as it does at every start on GNOME 43.
    ASSERT_TRUE(test::answerRemoteDesktopDialog()) << "no remote desktop dialog\n" << applicationErrors();
    ASSERT_TRUE(pumpUntil([&] { return logged("interface_ready") > 0 || !application_->isRunning(); }, 120))
        << "the page never finished loading\n"
        << applicationErrors();
    ASSERT_TRUE(application_->isRunning()) << logText();
    const auto records = logRecords();
    const auto chosen = std::find_if(records.begin(), records.end(), [](const json& record) {
        return record.value("event", "") == "desktop_session";
    });
    ASSERT_NE(chosen, records.end()) << logText();
    // The paste key press as the facilities below name it: the portal's.
    EXPECT_EQ((*chosen)["fields"], (json{{"clipboard", "x11-selection"},
                                         {"paste_keystroke", "remote-desktop-portal"},
                                         {"frontmost_app", "x11-ewmh"}}));
    // GNOME 43 binds no global shortcuts: its own custom shortcut runs our command, whichever other
    // desktop's portal backend is installed beside it.
    const auto facilities = std::find_if(records.begin(), records.end(), [](const json& record) {
        return record.value("event", "") == "desktop_facilities";
    });
    ASSERT_NE(facilities, records.end()) << logText();
    EXPECT_EQ((*facilities)["fields"].value("shortcuts", ""), "second-start") << facilities->dump();
    EXPECT_EQ((*facilities)["fields"].value("paste_keystroke", ""), "remote-desktop-portal")
        << facilities->dump();

    // The user turns to the editor.
    editor_ =
        std::make_unique<test::WaylandWindow>("org.example.Notes", "Salary review - Jane Doe.odt - Notes");
    ASSERT_TRUE(pumpUntil([&] { return editor_->focused(); }, 30)) << "mutter never focused the editor";
    const std::size_t focusedAt = editor_->lines().size();
    keepXWaylandShot(xwayland_, "gnome-before-dictation");

    const std::size_t opened = logged("audio_start_completed");
    ASSERT_TRUE(runToggleCommand()) << logText() << applicationErrors();
    ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > opened; }, 60)) << logText();
    std::optional<std::array<int, 4>> widget;
    EXPECT_TRUE(pumpUntil([&] { return (widget = overrideRedirectPanel(xwayland_)).has_value(); }, 10))
        << "no widget on XWayland";
    keepXWaylandShot(xwayland_, "gnome-widget-top");
    if (widget) {
        // The waveform widget (332 by 76) centred 12 pixels below the top of the 1280 by 720 screen.
        const auto [x, y, width, height] = *widget;
        EXPECT_EQ(width, 332);
        EXPECT_EQ(height, 76);
        EXPECT_EQ(x, (1280 - 332) / 2);
        EXPECT_EQ(y, 12);
    }
    sayPhrase();
    ASSERT_TRUE(runToggleCommand()) << logText();
    ASSERT_TRUE(
        pumpUntil([&] { return logged("dictation_completed") > 0 || !application_->isRunning(); }, 90))
        << logText() << test::readFile(folder_ / "worker-errors");

    const std::string expected = expectedText();
    EXPECT_TRUE(pumpUntil([&] { return editor_->said("text " + expected); }, 30))
        << ::testing::PrintToString(editor_->lines()) << logText() << applicationErrors();
    // The paste went to the editor with the focus it had all along: the widget never took it.
    const auto lines = editor_->lines();
    EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(focusedAt), lines.end(), "unfocused"), 0)
        << ::testing::PrintToString(lines);
    json completed;
    for (const json& record : logRecords())
        if (record.value("event", "") == "dictation_completed") completed = record;
    EXPECT_EQ(completed["fields"].value("delivery", ""), "pasted") << completed.dump();
    // A paste that went through leaves no line of a copy instead.
    EXPECT_EQ(logged("dictation_delivered"), 0u) << logText();
    // Keys the desktop binds are not reported lost.
    EXPECT_EQ(logged("shortcut_lost") + logged("cancel_shortcut_unavailable"), 0u) << logText();
    const json history = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
    ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
    EXPECT_EQ(history[0]["wasAutoPasted"], true);
    EXPECT_EQ(history[0].value("application", ""), "the active app") << "nothing names the application";

    // The user's clipboard is back: their own paste in the editor brings what they had copied.
    EXPECT_EQ(logged("clipboard_snapshot_failed"), 0u) << logText();
    // The restore follows the paste within the restore's bound.
    pumpUntil([] { return false; }, 1.5);
    desktop->pressUserKeys({0xffe3, 0x0076}); // Control_L, v
    EXPECT_TRUE(pumpUntil([&] { return editor_->said("text " + expected + kUsersGnomeClipboard); }, 30))
        << ::testing::PrintToString(editor_->lines());

    // A VTE terminal on the Wayland side, which nothing names either: Shift+Insert pastes the
    // primary selection there, which mutter hands on from XWayland. Its program writes every byte
    // the terminal sends it to a file (raw mode, echoed on the screen).
    const fs::path input = folder_ / "terminal-input";
    ChildProcess::Options terminalOptions;
    terminalOptions.executable = "/usr/bin/xfce4-terminal";
    terminalOptions.arguments = {"--disable-server", "-x", "sh", "-c",
                                 "stty raw; exec cat > '" + input.string() + "'"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("GDK_BACKEND=") &&
            !std::string_view(*entry).starts_with("DBUS_SESSION_BUS_ADDRESS="))
            environment.emplace_back(*entry);
    for (const char* entry : {"GDK_BACKEND=wayland", "DBUS_SESSION_BUS_ADDRESS=disabled:", "NO_AT_BRIDGE=1"})
        environment.emplace_back(entry);
    terminalOptions.environment = std::move(environment);
    ChildProcess terminal(std::move(terminalOptions));
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(input) && !editor_->focused(); }, 90))
        << "the terminal never took the focus";
    pumpUntil([] { return false; }, 1.0);
    const std::size_t completedBefore = logged("dictation_completed");
    const std::size_t reopened = logged("audio_start_completed");
    ASSERT_TRUE(runToggleCommand()) << logText() << applicationErrors();
    ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > reopened; }, 60)) << logText();
    sayPhrase();
    ASSERT_TRUE(runToggleCommand()) << logText();
    ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > completedBefore; }, 90)) << logText();
    EXPECT_TRUE(pumpUntil([&] { return test::readFile(input) == expected; }, 30))
        << "the terminal sent \"" << test::readFile(input) << "\"";
    for (const json& record : logRecords())
        if (record.value("event", "") == "dictation_completed") completed = record;
    EXPECT_EQ(completed["fields"].value("delivery", ""), "pasted") << completed.dump();
}

} // namespace
} // namespace vell::test::endToEnd
