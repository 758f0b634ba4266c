// The platform layers on a headless sway: which facility the session chooses, and the wlroots
// facilities themselves against real clients (wl-clipboard, GTK 3 windows).
#include "WaylandTestSupport.hpp"

#include "DesktopSession/DesktopSession.hpp"
#include "VellPlatform/Portal/DesktopFacilities.hpp"
#include "VellPlatform/X11Keyboard/PasteKeystroke.hpp"
#include "Workspace/Workspace.hpp"
#include "Clipboard/PasteboardReader.hpp"
#include "Clipboard/PasteboardWriter.hpp"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vell {
namespace {

using test::outputOf;
using test::sharedSway;
using test::turnUntil;
using test::WaylandWindow;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

constexpr auto x11 = DesktopFacility::x11;
constexpr auto wlroots = DesktopFacility::wlroots;

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// A folder of the case's own under the temporary folder, removed with it; empty where none could
// be made.
struct ScratchFolder {
    explicit ScratchFolder(const char* pattern) {
        std::string name = (std::filesystem::temp_directory_path() / pattern).string();
        if (::mkdtemp(name.data()) != nullptr) path = name;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::filesystem::path path;
};

// A private main context of the test's thread.
struct MainContext {
    GMainContext* context = g_main_context_new();
    MainContext() = default;
    MainContext(const MainContext&) = delete;
    MainContext& operator=(const MainContext&) = delete;
    ~MainContext() { g_main_context_unref(context); }
};

TEST(DesktopSessionChoice, EachLayerTakesTheWlrootsProtocolOnlyWhereTheCompositorOffersIt) {
    using Globals = std::set<std::string>;
    const Globals all{"wl_seat", "zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1",
                      "zwlr_foreign_toplevel_manager_v1"};
    const struct {
        const char* what;
        std::optional<Globals> globals;
        DesktopSession expected;
    } cases[] = {
        {"no Wayland session", std::nullopt, {x11, x11, x11}},
        {"all three protocols", all, {wlroots, wlroots, wlroots, true}},
        {"a desktop with none (GNOME)",
         Globals{"wl_seat", "wl_compositor", "xdg_wm_base"},
         {x11, x11, x11, true}},
        {"data-control without a seat", Globals{"zwlr_data_control_manager_v1"}, {x11, x11, x11, true}},
        {"virtual keyboard only",
         Globals{"wl_seat", "zwp_virtual_keyboard_manager_v1"},
         {x11, wlroots, x11, true}},
        {"toplevels only", Globals{"zwlr_foreign_toplevel_manager_v1"}, {x11, x11, wlroots, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopSession::choose(c.globals), c.expected) << c.what;

    EXPECT_EQ((DesktopSession{x11, x11, x11}.description()),
              (std::map<std::string, std::string>{
                  {"clipboard", "x11-selection"}, {"paste_keystroke", "xtest"}, {"frontmost_app", "x11-ewmh"}}));
    EXPECT_EQ((DesktopSession{wlroots, wlroots, wlroots}.description()),
              (std::map<std::string, std::string>{{"clipboard", "wlr-data-control"},
                                                  {"paste_keystroke", "virtual-keyboard"},
                                                  {"frontmost_app", "wlr-foreign-toplevel"}}));
}

// The paste key press the support log's desktop_session and desktop_facilities lines both name,
// by kind of session: the compositor's keyboard first, then the portal's.
TEST(DesktopSessionChoice, ThePasteKeyPressIsTheVirtualKeyboardsElseThePortalsElseXTest) {
    using Globals = std::set<std::string>;
    const Globals sway{"wl_seat", "zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1",
                       "zwlr_foreign_toplevel_manager_v1"};
    const Globals kwin527{"wl_seat", "zwlr_data_control_manager_v1", "zwlr_layer_shell_v1"};
    const Globals mutter{"wl_seat", "wl_compositor", "xdg_wm_base"};
    const struct {
        const char* what;
        std::optional<Globals> globals;
        std::uint32_t remoteDesktop; // the portal's RemoteDesktop version in that session
        const char* expected;
    } cases[] = {
        {"X11", std::nullopt, 0, "xtest"},
        {"sway, with or without XWayland", sway, 0, "virtual-keyboard"},
        {"sway with another desktop's portal that has RemoteDesktop", sway, 1, "virtual-keyboard"},
        {"GNOME (mutter)", mutter, 1, "remote-desktop-portal"},
        {"KDE Plasma 5.27 (KWin)", kwin527, 1, "remote-desktop-portal"},
        {"a compositor with neither", mutter, 0, "xtest"},
    };
    for (const auto& c : cases) {
        const bool virtualKeyboard = DesktopSession::choose(c.globals).pasteKeystroke == wlroots;
        EXPECT_EQ(DesktopFacilities::name(DesktopFacilities::paste(virtualKeyboard, c.remoteDesktop)), c.expected)
            << c.what;
    }
}

TEST(DesktopSessionChoice, SwayIsServedByTheWlrootsFacilitiesAndNoSessionByX11) {
    const std::string display = sharedSway().display();
    const auto globals = DesktopSession::compositorGlobals();
    ASSERT_TRUE(globals);
    EXPECT_THAT(*globals, IsSupersetOf({"wl_seat", "zwlr_data_control_manager_v1",
                                        "zwp_virtual_keyboard_manager_v1", "zwlr_foreign_toplevel_manager_v1"}));
    EXPECT_EQ(DesktopSession::current(), (DesktopSession{wlroots, wlroots, wlroots, true}));
    EXPECT_EQ(DesktopFacilities::paste(), PasteFacility::virtualKeyboard);

    // Without a compositor to ask, each layer stays on X11 as before.
    const auto chosenWith = [](const char* value) {
        if (value != nullptr) ::setenv("WAYLAND_DISPLAY", value, 1);
        else ::unsetenv("WAYLAND_DISPLAY");
        return DesktopSession::choose(DesktopSession::compositorGlobals());
    };
    EXPECT_EQ(chosenWith(nullptr), (DesktopSession{x11, x11, x11}));
    EXPECT_EQ(chosenWith(""), (DesktopSession{x11, x11, x11}));
    EXPECT_EQ(chosenWith("/nonexistent/wayland-9"), (DesktopSession{x11, x11, x11}));
    ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
}

class DataControlPasteboard : public ::testing::Test {
  protected:
    void SetUp() override {
        sharedSway();
        ASSERT_EQ(DesktopSession::current().clipboard, wlroots);
        writer = PasteboardWriter::open("CLIPBOARD");
        writer->attach(main.context);
    }
    void TearDown() override {
        if (writer) writer->attach(nullptr);
    }

    std::optional<std::string> paste(std::vector<std::string> arguments = {"--no-newline"}) {
        return outputOf(main.context, "/usr/bin/wl-paste", std::move(arguments));
    }

    MainContext main;
    std::unique_ptr<PasteboardWriter> writer;
};

TEST_F(DataControlPasteboard, TextWrittenWithoutAWindowIsReadByAnotherProgramAndCounted) {
    const std::uint64_t before = writer->changeCount();
    int asked = 0;
    // data-control does not say who reads: every question is reported, whoever is named (here a
    // process that never reads), and the writer says so.
    writer->setOnAsked([&] { ++asked; }, {.window = 0, .process = ::getppid()});
    EXPECT_FALSE(writer->tellsReadersApart());
    ASSERT_TRUE(writer->writeText("grüße from the writer"));
    EXPECT_EQ(writer->changeCount(), before + 1);
    EXPECT_EQ(paste(), "grüße from the writer");
    EXPECT_EQ(asked, 1);
    writer->setOnAsked(nullptr, {});
    EXPECT_THAT(paste({"--list-types"}), ::testing::Optional(::testing::HasSubstr("text/plain;charset=utf-8")));

    // Another program's copy: counted, and read back by the reader as one item. wl-copy holds it
    // in the foreground, ended with the case (by itself it would fork away and outlive the test).
    ChildProcess::Options copy;
    copy.executable = "/usr/bin/wl-copy";
    copy.arguments = {"--foreground", "from wl-copy"};
    ChildProcess otherProgram(std::move(copy));
    EXPECT_TRUE(turnUntil(main.context, [&] { return writer->changeCount() > before + 1; }));
    // The count of our own write stays what it was once another program copied over it.
    EXPECT_EQ(writer->changeCountAtWrite(), before + 1);
    const auto reader = PasteboardReader::open("CLIPBOARD", 99);
    ASSERT_EQ(reader->itemCount(), 1u);
    const auto types = reader->types(0);
    ASSERT_TRUE(types);
    EXPECT_THAT(*types, ::testing::Contains("text/plain;charset=utf-8"));
    const auto data = reader->data(0, "text/plain;charset=utf-8", 1024);
    EXPECT_EQ(data.kind, PasteboardReader::Data::Kind::content);
    EXPECT_EQ(data.bytes, bytes("from wl-copy"));
    EXPECT_THROW(reader->data(0, "text/plain;charset=utf-8", 4), PasteboardReader::TooLarge);
    EXPECT_EQ(reader->changeCount(), 0u);

    // A seat has the clipboard and the primary selection, and no pasteboard of another name.
    EXPECT_NO_THROW(PasteboardReader::open("PRIMARY", 99));
    EXPECT_THROW(PasteboardReader::open("SECONDARY", 99), PasteboardReader::Unavailable);
    EXPECT_THROW(PasteboardWriter::open("SECONDARY"), PasteboardWriter::Unavailable);
}

// data-control names no reader, and clipboard watchers read each new selection, some more than
// once: once the paste keys went (the callback set), only a read that may be the destination's
// is reported. The destination is a process that ran before the text was written and has not
// read our texts before the keys.
TEST_F(DataControlPasteboard, OnceTheKeysWentOnlyAReadThatMayBeThePasteIsReported) {
    const ScratchFolder scratch("vell-readers-XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const std::filesystem::path& folder = scratch.path;
    // A program that is running before the write and reads once told to, as an application that
    // pastes when it gets the keys (exec keeps the process: the same id and start time).
    const auto waitingReader = [&](const std::string& name) {
        ChildProcess::Options options;
        options.executable = "/bin/sh";
        options.arguments = {"-c", "while [ ! -e '" + (folder / (name + ".go")).string() +
                                       "' ]; do sleep 0.02; done; exec /usr/bin/wl-paste -n > '" +
                                       (folder / (name + ".out")).string() + "'"};
        auto reader = std::make_unique<ChildProcess>(std::move(options));
        // Well before the write, beyond the start time's clock ticks.
        turnUntil(main.context, [] { return false; }, 0.2);
        return reader;
    };
    const auto readBy = [&](const std::string& name, std::unique_ptr<ChildProcess>& reader) {
        std::ofstream(folder / (name + ".go")).put('\n');
        EXPECT_TRUE(turnUntil(main.context, [&] { return !reader->isRunning(); })) << name;
        std::ifstream out(folder / (name + ".out"));
        return std::string(std::istreambuf_iterator<char>(out), {});
    };
    // This process as a watcher: it reads in a thread of its own while the writer serves here.
    const auto readHere = [&] {
        std::optional<std::string> text;
        std::atomic<bool> done{false};
        std::thread thread([&] {
            const auto reader = PasteboardReader::open("CLIPBOARD", 99);
            const auto data = reader->data(0, "text/plain;charset=utf-8", 1024);
            text = std::string(data.bytes.begin(), data.bytes.end());
            done = true;
        });
        turnUntil(main.context, [&] { return done.load(); });
        thread.join();
        return text;
    };
    int served = 0;
    const auto keysGo = [&] { writer->setOnTextServed([&] { ++served; }, {}); };

    // No watcher: the application's read counts, a read before the keys does not.
    auto application = waitingReader("first");
    ASSERT_TRUE(writer->writeText("first words"));
    EXPECT_EQ(paste(), "first words");
    keysGo();
    EXPECT_EQ(readBy("first", application), "first words");
    EXPECT_EQ(served, 1);
    writer->setOnTextServed(nullptr, {});

    // A watcher read the text before the keys (this process) and reads it again after them: not
    // the paste, nor is a program started after the write (a watcher's second fetch); the
    // application's read is.
    served = 0;
    application = waitingReader("second");
    ASSERT_TRUE(writer->writeText("second words"));
    EXPECT_EQ(readHere(), "second words");
    keysGo();
    EXPECT_EQ(readHere(), "second words");
    EXPECT_EQ(paste(), "second words");
    EXPECT_EQ(served, 0);
    EXPECT_EQ(readBy("second", application), "second words");
    EXPECT_EQ(served, 1);
    writer->setOnTextServed(nullptr, {});

    // The watcher stays known for the next text, even where it reads only after the keys.
    served = 0;
    ASSERT_TRUE(writer->writeText("third words"));
    keysGo();
    EXPECT_EQ(readHere(), "third words");
    EXPECT_EQ(served, 0);
    writer->setOnTextServed(nullptr, {});
}

TEST_F(DataControlPasteboard, ItemsArePutBackByTypeAndNoItemsLeaveTheClipboardEmpty) {
    ASSERT_TRUE(writer->writeItems({{{"text/html", bytes("<b>bold</b>")}, {"text/plain", bytes("bold")}},
                                    {{"text/plain", bytes("a second item is not served")}}}));
    EXPECT_EQ(paste({"--no-newline", "--type", "text/html"}), "<b>bold</b>");
    EXPECT_EQ(paste({"--no-newline", "--type", "text/plain"}), "bold");

    ASSERT_TRUE(writer->writeItems({}));
    EXPECT_EQ(PasteboardReader::open("CLIPBOARD", 99)->itemCount(), 0u);
    EXPECT_EQ(paste(), std::nullopt);
}

TEST_F(DataControlPasteboard, DataLargerThanAPipeIsServedWhileTheContextTurns) {
    std::string large(3 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < large.size(); i += 4096)
        large[i] = static_cast<char>('a' + (i / 4096) % 26);
    ASSERT_TRUE(writer->writeText(large));
    const auto pasted = paste();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->size(), large.size());
    EXPECT_TRUE(*pasted == large);
}

// The paste keystroke and the workspace with GTK 3 windows as the applications, and a stand-in for
// the user's keyboard in the seat.
class WlrootsDesktop : public ::testing::Test {
  protected:
    void SetUp() override {
        test::userKeyboard();
        ASSERT_EQ(DesktopSession::current(), (DesktopSession{wlroots, wlroots, wlroots, true}));
        // The windows of the case before are gone from sway too: one that closes late takes the
        // focus from this case's window for a moment.
        ASSERT_TRUE(turnUntil(main.context, [&] {
            return windowsIn(nlohmann::json::parse(test::sharedSway().tree().value_or(""), nullptr, false)) == 0;
        })) << "windows of the case before are still open";
    }

    // How many windows sway's tree holds.
    static int windowsIn(const nlohmann::json& node) {
        if (!node.is_object()) return 0;
        int count = node.contains("pid") ? 1 : 0;
        for (const char* children : {"nodes", "floating_nodes"})
            if (const auto list = node.find(children); list != node.end() && list->is_array())
                for (const nlohmann::json& child : *list)
                    count += windowsIn(child);
        return count;
    }

    // A window, started and given the keyboard focus (sway focuses a new window), once sway's own
    // tree says it is the focused one: a window of the case before may still be closing and take
    // the focus back for a moment.
    std::unique_ptr<WaylandWindow> window(const std::string& appId, const std::string& title) {
        auto started = std::make_unique<WaylandWindow>(appId, title);
        EXPECT_TRUE(turnUntil(main.context, [&] {
            if (!started->focused()) return false;
            const nlohmann::json tree = nlohmann::json::parse(test::sharedSway().tree().value_or(""), nullptr, false);
            return focusedApp(tree) == appId;
        })) << appId << " got no focus";
        return started;
    }

    // The app id of the window sway's tree has focused; empty when none.
    static std::string focusedApp(const nlohmann::json& node) {
        if (!node.is_object()) return {};
        if (node.value("focused", false)) {
            const auto app = node.find("app_id");
            return app != node.end() && app->is_string() ? app->get<std::string>() : std::string();
        }
        for (const char* children : {"nodes", "floating_nodes"})
            if (const auto list = node.find(children); list != node.end() && list->is_array())
                for (const nlohmann::json& child : *list)
                    if (std::string found = focusedApp(child); !found.empty()) return found;
        return {};
    }

    MainContext main;
};

TEST_F(WlrootsDesktop, PasteKeystrokePastesIntoTheFocusedGtkWindowWithExactlyControl) {
    EXPECT_TRUE(PasteKeystroke::canBePosted());
    const auto target = window("org.example.Target", "Target");
    const auto writer = PasteboardWriter::open("CLIPBOARD");
    writer->attach(main.context);
    ASSERT_TRUE(writer->writeText("one"));
    const auto keystroke = PasteKeystroke::create();
    ASSERT_TRUE(keystroke);
    ASSERT_TRUE(keystroke->post());
    EXPECT_TRUE(turnUntil(main.context, [&] { return target->said("text one"); }));
    EXPECT_THAT(target->linesStartingWith("key"), ElementsAre("key Control_L -", "key v C"));

    // The user still holds Alt and Shift from the shortcut: the window gets Control+V all the same.
    test::userKeyboard().press("Alt_L", true);
    test::userKeyboard().press("Shift_L", true);
    ASSERT_TRUE(writer->writeText(" two"));
    ASSERT_TRUE(keystroke->post());
    EXPECT_TRUE(turnUntil(main.context, [&] { return target->said("text one two"); }));
    test::userKeyboard().press("Shift_L", false);
    test::userKeyboard().press("Alt_L", false);
    const auto keys = target->linesStartingWith("key");
    EXPECT_THAT(std::vector<std::string>(keys.begin() + 2, keys.end()),
                ElementsAre("key Alt_L -", "key Shift_L A", "key Control_L -", "key v C"));
    writer->attach(nullptr);
}

// sway names the process of the focused window: once the keys went, only that window's read is
// the paste. A program that polls the clipboard (a new wl-paste each time) or one that ran before
// the write and reads for itself never is, whenever it reads.
TEST_F(WlrootsDesktop, WhereSwayNamesTheFocusedWindowsProcessOnlyItsReadIsThePaste) {
    const auto target = window("org.example.Focused", "Focused");
    const auto writer = PasteboardWriter::open("CLIPBOARD");
    writer->attach(main.context);
    const auto keystroke = PasteKeystroke::create();
    ASSERT_TRUE(keystroke);
    // Running before the write, reading once the keys went: as a watcher that fetches late.
    const ScratchFolder scratch("vell-focused-XXXXXX");
    ASSERT_FALSE(scratch.path.empty());
    const std::filesystem::path& folder = scratch.path;
    ChildProcess::Options late;
    late.executable = "/bin/sh";
    late.arguments = {"-c", "while [ ! -e '" + (folder / "go").string() + "' ]; do sleep 0.02; done; exec " +
                                "/usr/bin/wl-paste -n > '" + (folder / "out").string() + "'"};
    ChildProcess lateReader(std::move(late));
    turnUntil(main.context, [] { return false; }, 0.2);

    int served = 0;
    std::string pasted;
    for (const std::string words : {"first focused words", "second focused words"}) {
        served = 0;
        ASSERT_TRUE(writer->writeText(words));
        writer->setOnTextServed([&] { ++served; }, {});
        EXPECT_EQ(outputOf(main.context, "/usr/bin/wl-paste", {"-n"}), words);
        EXPECT_EQ(served, 0) << "a polling read was taken for the paste";
        if (words == "first focused words") {
            std::ofstream(folder / "go").put('\n');
            EXPECT_TRUE(turnUntil(main.context, [&] { return !lateReader.isRunning(); }));
            std::ifstream out(folder / "out");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), words);
            EXPECT_EQ(served, 0) << "a program reading for itself was taken for the paste";
        }
        ASSERT_TRUE(keystroke->post());
        EXPECT_TRUE(turnUntil(main.context, [&] { return served == 1; })) << words;
        writer->setOnTextServed(nullptr, {});
        // The window has all of it before the next text: GTK drops a read the clipboard changes under.
        pasted += words;
        EXPECT_TRUE(turnUntil(main.context, [&] { return target->said("text " + pasted); })) << words;
    }
    writer->attach(nullptr);
}

// A focused window whose descriptors are closed to us (a program started with privileges the
// application lacks): its read cannot be seen, so it is judged as where sway names no window, and
// with nothing read before the keys, the read after them is the paste. A poller's new wl-paste
// that we see reading is not the window's, so never the paste. Here this thread sets its
// capabilities aside while the window (root, started by another thread) keeps all of its own.
TEST_F(WlrootsDesktop, AFocusedWindowWhoseDescriptorsAreClosedToUsIsJudgedAsAnUnnamedOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a window with privileges it then sets aside";
    const auto target = window("org.example.Privileged", "Privileged");
    const auto writer = PasteboardWriter::open("CLIPBOARD");
    writer->attach(main.context);
    const auto keystroke = PasteKeystroke::create();
    ASSERT_TRUE(keystroke);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, held), 0);
    struct Restored {
        __user_cap_header_struct header;
        __user_cap_data_struct caps[2];
        ~Restored() { ::syscall(SYS_capset, &header, caps); }
    } restored{header, {held[0], held[1]}};
    __user_cap_data_struct without[2]{held[0], held[1]};
    without[0].effective = without[1].effective = 0;
    ASSERT_EQ(::syscall(SYS_capset, &header, without), 0);

    int served = 0;
    ASSERT_TRUE(writer->writeText("words for a privileged window"));
    writer->setOnTextServed([&] { ++served; }, {});
    // Without capabilities, as a poller of ours runs.
    EXPECT_EQ(outputOf(main.context, "/usr/bin/setpriv",
                       {"--inh-caps=-all", "--bounding-set=-all", "--", "/usr/bin/wl-paste", "-n"}),
              "words for a privileged window");
    EXPECT_EQ(served, 0) << "a poller's read was taken for the paste";
    ASSERT_TRUE(keystroke->post());
    EXPECT_TRUE(turnUntil(main.context, [&] { return target->said("text words for a privileged window"); }));
    EXPECT_TRUE(turnUntil(main.context, [&] { return served == 1; }));
    writer->setOnTextServed(nullptr, {});
    writer->attach(nullptr);
}

TEST_F(WlrootsDesktop, WorkspaceFollowsTheActivatedToplevelActivatesOneAndSeesItClose) {
    Workspace workspace(main.context);
    ASSERT_TRUE(workspace.isOpen());
    std::vector<RunningApplication> activated;
    std::vector<std::string> terminated;
    workspace.setOnApplicationActivated([&](const RunningApplication& app) { activated.push_back(app); });
    workspace.setOnApplicationTerminated(
        [&](const RunningApplication& app) { terminated.push_back(app.bundleIdentifier().value_or("?")); });
    const auto named = [&](const std::string& appId) {
        std::vector<std::string> ids;
        for (const auto& app : activated)
            ids.push_back(app.bundleIdentifier().value_or("?"));
        return std::find(ids.begin(), ids.end(), appId) != ids.end();
    };

    auto first = window("org.example.First", "First window");
    ASSERT_TRUE(turnUntil(main.context, [&] { return named("org.example.First"); }));
    const RunningApplication firstApp = activated.back();
    auto second = window("org.example.Second", "Second window");
    ASSERT_TRUE(turnUntil(main.context, [&] { return named("org.example.Second"); }));
    const auto front = workspace.frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->bundleIdentifier(), "org.example.Second");
    EXPECT_EQ(front->localizedName(), "org.example.Second"); // never the title
    EXPECT_FALSE(front->processIdentifier());                // a toplevel tells no process
    EXPECT_FALSE(front->isSame(firstApp));

    // Brought back to the front, as a paste into it does.
    workspace.watchTermination(firstApp);
    ASSERT_TRUE(workspace.activate(firstApp));
    EXPECT_TRUE(turnUntil(main.context, [&] {
        const auto now = workspace.frontmostApplication();
        return now && now->isSame(firstApp);
    }));
    EXPECT_TRUE(turnUntil(main.context, [&] { return first->focused(); }));

    second->close();
    EXPECT_TRUE(turnUntil(main.context, [&] { return front->isTerminated(); }));
    EXPECT_FALSE(workspace.activate(*front));
    EXPECT_FALSE(firstApp.isTerminated());
    first->close();
    EXPECT_TRUE(turnUntil(main.context, [&] { return !terminated.empty(); }));
    EXPECT_THAT(terminated, ElementsAre("org.example.First")) << "only the watched one is announced";
    EXPECT_FALSE(workspace.frontmostApplication());
    workspace.setOnApplicationActivated(nullptr);
    workspace.setOnApplicationTerminated(nullptr);
}

// The history, statistics and the widget name the application from what the workspace calls its
// name: a toplevel's title names the user's document, so it must never be that.
class ToplevelApplicationName : public WlrootsDesktop {
  protected:
    void SetUp() override {
        WlrootsDesktop::SetUp();
        gchar* made = g_dir_make_tmp("vell-data-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        dataHome_ = made;
        g_free(made);
        // GLib reads the user's data folder once per process: this suite runs in its own.
        ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
        ASSERT_EQ(std::string(g_get_user_data_dir()), dataHome_) << "data folder read before the suite";
        std::filesystem::create_directories(dataHome_ + "/applications");
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dataHome_.empty()) std::filesystem::remove_all(dataHome_, ignored);
    }
    void desktopEntry(const std::string& file, const std::string& name) {
        std::ofstream(dataHome_ + "/applications/" + file)
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=true\n";
    }
    std::string dataHome_;
};

TEST_F(ToplevelApplicationName, IsTheDesktopEntrysNameOrTheAppIdNeverTheTitle) {
    desktopEntry("org.example.Writer.desktop", "Example Writer");
    desktopEntry("mailer.desktop", "Example Mail");
    const struct {
        const char* appId;
        const char* expected;
    } cases[] = {
        {"org.example.Writer", "Example Writer"}, // an entry named after the app id
        {"Mailer", "Example Mail"},               // the entry's file name in lower case
        {"org.example.Unlisted", "org.example.Unlisted"},
    };
    Workspace workspace(main.context);
    ASSERT_TRUE(workspace.isOpen());
    for (const auto& c : cases) {
        auto shown = window(c.appId, "Salary review - Jane Doe.odt - Writer");
        std::optional<RunningApplication> front;
        EXPECT_TRUE(turnUntil(main.context, [&] {
            front = workspace.frontmostApplication();
            return front && front->bundleIdentifier() == c.appId;
        })) << c.appId;
        ASSERT_TRUE(front);
        EXPECT_EQ(front->localizedName(), c.expected) << c.appId;
    }
}

} // namespace
} // namespace vell
