// A whole dictation through the real application executable with a wlroots desktop beside the X
// server: the application's clipboard, paste and destination on the headless sway of this test
// process (its WAYLAND_DISPLAY), the shortcut as a sway user binds it: sway's own key binding runs
// the executable a second time with --toggle-dictation, which hands the toggle to the running copy.
// The text lands in a GTK 3 window on sway; the user's clipboard there is held by wl-copy.

#include "VellNative/DesktopLeakSuppressions.hpp"
#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"
#include "VellPlatform/WaylandSession/WaylandTestSupport.hpp"

namespace vell::test::endToEnd {
namespace {

constexpr const char* kUsersWaylandClipboard = "what the user copied on sway";

class WaylandDictation : public Dictation {
  protected:
    // What setUpDictation does, with the destination and the user's clipboard on sway.
    void setUpWaylandDictation() {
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
        const std::string executable = (applicationFolder / "bin" / "VellNative").string();
        // The lines README gives a sway user.
        ASSERT_TRUE(test::sharedSway().configure("bindsym Ctrl+Mod1+space exec " + executable +
                                                 " --toggle-dictation\n"
                                                 "bindsym Ctrl+Mod1+x exec " + executable + " --cancel-dictation\n"));

        ChildProcess::Options copy;
        copy.executable = "/usr/bin/wl-copy";
        copy.arguments = {"--foreground", kUsersWaylandClipboard};
        userClipboard_ = std::make_unique<ChildProcess>(std::move(copy));
        ASSERT_TRUE(pumpUntil([&] { return waylandClipboard() == kUsersWaylandClipboard; }, 10));
        notes_ = std::make_unique<test::WaylandWindow>("org.example.Notes", "org.example.Notes");
        ASSERT_TRUE(pumpUntil([&] { return notes_->focused(); }, 30)) << "sway never focused the window";

        ChildProcess::Options options;
        options.executable = executable;
        options.environment = applicationEnvironment(microphone_->address(), runtimeScript_);
        options.environment->push_back("WAYLAND_DISPLAY=" + test::sharedSway().display());
        // One runtime folder for the session, as a real one has: the copy sway starts finds the
        // running one's lock and socket there.
        for (std::string& entry : *options.environment)
            if (entry.starts_with("XDG_RUNTIME_DIR="))
                entry = "XDG_RUNTIME_DIR=" + test::sharedSway().runtimeFolder().string();
        options.arguments = {"-c", "exec \"$0\" 2>>\"$1\"", options.executable,
                             (folder_ / "application-errors").string()};
        options.executable = "/bin/sh";
        application_ = std::make_unique<ChildProcess>(std::move(options));
        ASSERT_TRUE(pumpUntil([&] { return logged("interface_ready") > 0 || !application_->isRunning(); }, 120))
            << "the page never finished loading";
        ASSERT_TRUE(application_->isRunning()) << logText();
    }

    // Ctrl+Alt+Space on the seat's keyboard, which sway's binding takes; true once the running
    // copy has the toggle.
    bool pressSwayShortcut() {
        const std::size_t before = logged("shortcut_received");
        auto& keyboard = test::userKeyboard();
        for (const char* key : {"Control_L", "Alt_L", "space"})
            keyboard.press(key, true);
        for (const char* key : {"space", "Alt_L", "Control_L"})
            keyboard.press(key, false);
        return pumpUntil([&] { return logged("shortcut_received") > before; }, 30);
    }

    std::optional<std::string> waylandClipboard() {
        const auto result = test::runProgram("/usr/bin/wl-paste", {"--no-newline"});
        if (result.status != 0) return std::nullopt;
        return result.output;
    }

    std::unique_ptr<ChildProcess> userClipboard_;
    std::unique_ptr<test::WaylandWindow> notes_;
};

TEST_F(WaylandDictation, ASpokenPhraseIsPastedIntoASwayWindowAndTheClipboardThereIsGivenBack) {
    setUpWaylandDictation();
    ASSERT_FALSE(HasFatalFailure());
    const auto session = logRecords();
    const auto chosen = std::find_if(session.begin(), session.end(),
                                     [](const json& record) { return record.value("event", "") == "desktop_session"; });
    ASSERT_NE(chosen, session.end()) << logText();
    EXPECT_EQ((*chosen)["fields"], (json{{"clipboard", "wlr-data-control"},
                                         {"paste_keystroke", "virtual-keyboard"},
                                         {"frontmost_app", "wlr-foreign-toplevel"}}));
    const auto facilities = std::find_if(session.begin(), session.end(), [](const json& record) {
        return record.value("event", "") == "desktop_facilities";
    });
    ASSERT_NE(facilities, session.end()) << logText();
    EXPECT_EQ((*facilities)["fields"].value("shortcuts", ""), "second-start") << facilities->dump();

    const std::size_t opened = logged("audio_start_completed");
    ASSERT_TRUE(pressSwayShortcut()) << logText();
    ASSERT_TRUE(pumpUntil([&] { return logged("audio_start_completed") > opened; }, 60)) << logText();
    sayPhrase();
    ASSERT_TRUE(pressSwayShortcut()) << logText();
    ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > 0 || !application_->isRunning(); }, 90))
        << logText() << test::readFile(folder_ / "worker-errors");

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
    EXPECT_EQ(history[0].value("application", ""), "org.example.Notes");

    std::optional<std::string> clipboard;
    EXPECT_TRUE(pumpUntil([&] { return (clipboard = waylandClipboard()) == kUsersWaylandClipboard; }, 30))
        << clipboard.value_or("<none>");
}

} // namespace
} // namespace vell::test::endToEnd
