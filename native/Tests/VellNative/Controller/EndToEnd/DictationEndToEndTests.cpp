// A whole dictation through the real application executable, on the harness of
// EndToEndDesktop.hpp: the text lands in a GTK window of this test, which owns the clipboard
// beforehand.

#include "VellNative/Controller/EndToEnd/EndToEndDesktop.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include "Protocols/WorkerPipeIO.hpp"

namespace vell::test::endToEnd {
namespace {

constexpr const char* kEarlierSelection = "the text the user selected before dictating";

// The class of the window that has the focus, or nothing.
std::string activeClass(Display* display) {
    const Window window = activeWindow(display);
    if (window == 0) return {};
    XClassHint hint{nullptr, nullptr};
    std::string name;
    if (XGetClassHint(display, window, &hint) != 0 && hint.res_class != nullptr) name = hint.res_class;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return name;
}

// What the screen shows, as a PNG under VELL_TEST_SCREENSHOT_DIR where the run asks for it.
void keepScreenshot(const std::string& name) {
    const char* keep = std::getenv("VELL_TEST_SCREENSHOT_DIR");
    if (keep == nullptr || keep[0] == '\0') return;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot == nullptr) return;
    gdk_pixbuf_save(shot, (fs::path(keep) / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

// Alt+Space, a spoken phrase, Alt+Space: the scripted sentence, cleaned like any dictation, is
// pasted into the focused window, one record is saved, the support log tells the whole way, the
// clipboard is the user's again, and SIGTERM then ends the application and its workers.
// Then the same into terminals, whose programs read what the terminal sends: xterm gets it with
// Shift+Insert from the primary selection, xfce4-terminal (VTE) with Control+Shift+V; the user's
// clipboard and primary selection come back after each. A terminal whose paste keys are not known
// (its desktop entry says it is one) is sent no keys: the text is copied, and stays on the clipboard.
// Last, twenty dictations into GNOME Terminal, and one into an application that ignores the keys.
TEST_F(Dictation, ASpokenPhraseIsPastedRecordedAndTheClipboardIsGivenBack) {
    test::writeFile(home_ / "data/applications/fixture-term.desktop",
                    "[Desktop Entry]\nType=Application\nName=Fixture Term\nExec=xterm -class FixtureTerm\n"
                    "StartupWMClass=FixtureTerm\nCategories=System;TerminalEmulator;\n");
    setUpDictation();
    ASSERT_FALSE(HasFatalFailure());

    const double pressedAt = uptimeNow();
    ASSERT_TRUE(startRecording()) << logText();
    const double fed = sayPhrase();
    ASSERT_TRUE(pressShortcut()) << logText();
    const double stoppedAt = uptimeNow();
    ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > 0 || !application_->isRunning(); }, 90))
        << logText() << test::readFile(folder_ / "worker-errors");

    // The text: the scripted sentence through the same pipeline and settings.
    const std::string expected = expectedText();
    ASSERT_FALSE(settings_.formatOutput);
    ASSERT_NE(expected, kScriptedSentence) << "the filler words were expected to go";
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

    // The clipboard holds what it held before.
    EXPECT_EQ(clipboardBecomes(kEarlierClipboard, 30), kEarlierClipboard);

    GtkClipboard* primary = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
    gtk_clipboard_set_text(primary, kEarlierSelection, -1);
    std::vector<std::unique_ptr<ChildProcess>> terminals;
    // Starts the terminal with a program that writes every byte the terminal sends it to a file
    // (raw mode: no line editing, echoed on the screen), waits until it has the focus, dictates,
    // and answers the history's newest record.
    const auto dictateIntoTerminal = [&](const std::string& label, std::vector<std::string> command,
                                         const std::string& windowClass, const fs::path& input) {
        ChildProcess::Options options;
        options.executable = command.front();
        options.arguments.assign(command.begin() + 1, command.end());
        for (const std::string& word :
             {std::string("sh"), std::string("-c"), "stty raw; exec cat > '" + input.string() + "'"})
            options.arguments.push_back(word);
        fs::create_directories(folder_ / label);
        options.environment = std::vector<std::string>{
            "DISPLAY=" + server_.name(),
            "HOME=" + (folder_ / label).string(),
            "XDG_CONFIG_HOME=" + (folder_ / label / "config").string(),
            "XDG_CACHE_HOME=" + (folder_ / label / "cache").string(),
            "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "NO_AT_BRIDGE=1",
            "LANG=C.UTF-8",
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
        terminals.push_back(std::make_unique<ChildProcess>(std::move(options)));
        EXPECT_TRUE(pumpUntil([&] { return fs::exists(input) && activeClass(display_) == windowClass; }, 90))
            << label << " never had the focus";
        const std::size_t completed = logged("dictation_completed");
        ASSERT_TRUE(startRecording()) << logText();
        sayPhrase();
        ASSERT_TRUE(pressShortcut()) << logText();
        ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > completed; }, 90)) << logText();
    };
    const auto newest = [&]() -> json {
        const json all = json::parse(test::readFile(dataFolder() / "history.json"), nullptr, false);
        if (!all.is_array() || all.empty()) return json::object();
        return *std::max_element(all.begin(), all.end(), [](const json& a, const json& b) {
            return a.value("createdAt", 0.0) < b.value("createdAt", 0.0);
        });
    };
    const auto lastCompleted = [&] {
        json last;
        for (const json& record : logRecords())
            if (record.value("event", "") == "dictation_completed") last = record;
        return last["fields"].value("delivery", "");
    };
    struct Terminal {
        std::string label;
        std::vector<std::string> command;
        std::string windowClass;
    };
    for (const Terminal& terminal :
         {Terminal{"xterm", {"/usr/bin/xterm", "-e"}, "XTerm"},
          Terminal{
              "xfce4-terminal", {"/usr/bin/xfce4-terminal", "--disable-server", "-x"}, "Xfce4-terminal"}}) {
        SCOPED_TRACE(terminal.label);
        const fs::path input = folder_ / (terminal.label + "-input");
        dictateIntoTerminal(terminal.label, terminal.command, terminal.windowClass, input);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(pumpUntil([&] { return test::readFile(input) == expected; }, 30))
            << "the terminal sent \"" << test::readFile(input) << "\"";
        keepScreenshot("x11-" + terminal.label + "-after-paste");
        EXPECT_EQ(lastCompleted(), "pasted");
        const json last = newest();
        EXPECT_EQ(last.value("application", ""), terminal.windowClass) << last.dump();
        EXPECT_EQ(last["wasAutoPasted"], true) << last.dump();
        EXPECT_EQ(clipboardBecomes(kEarlierClipboard, 30), kEarlierClipboard);
        EXPECT_EQ(selectionBecomes(primary, kEarlierSelection, 30), kEarlierSelection);
    }
    {
        const fs::path input = folder_ / "fixture-term-input";
        dictateIntoTerminal("fixture-term",
                            {"/usr/bin/xterm", "-name", "fixture-term", "-class", "FixtureTerm", "-e"},
                            "FixtureTerm", input);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(lastCompleted(), "copied");
        std::string reason;
        for (const json& record : logRecords())
            if (record.value("event", "") == "dictation_delivered")
                reason = record["fields"].value("reason", "");
        EXPECT_EQ(reason, "noDestination") << logText();
        const json last = newest();
        EXPECT_EQ(last.value("application", ""), "FixtureTerm") << last.dump();
        EXPECT_EQ(last["wasAutoPasted"], false) << last.dump();
        EXPECT_EQ(clipboardBecomes(expected, 10), expected);
        EXPECT_EQ(selectionBecomes(primary, kEarlierSelection, 10), kEarlierSelection);
        EXPECT_EQ(test::readFile(input), "") << "keys were sent to a terminal whose paste keys are not known";
    }
    terminals.clear();

    // GNOME Terminal asks for the clipboard's types as soon as it changes, and loses a paste asked
    // for before the answer came: twenty dictations in a row into one, none lost, each pasted, and
    // the user's clipboard back after each.
    {
        const fs::path input = folder_ / "gnome-terminal-input";
        const fs::path state = folder_ / "gnome-terminal";
        GnomeTerminal terminal(state,
                               {"DISPLAY=" + server_.name(), "GDK_BACKEND=x11", "HOME=" + state.string(),
                                "XDG_CONFIG_HOME=" + (state / "config").string(),
                                "XDG_CACHE_HOME=" + (state / "cache").string()},
                               input);
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(input) && activeClass(display_) == "Gnome-terminal"; }, 90))
            << "gnome-terminal never had the focus: " << terminal.errors();
        // The terminal of unknown keys above left the transcript there.
        gtk_clipboard_set_text(clipboard_, kEarlierClipboard, -1);
        ASSERT_EQ(clipboardBecomes(kEarlierClipboard, 10), kEarlierClipboard);
        std::string typed;
        for (int dictation = 1; dictation <= 20; ++dictation) {
            SCOPED_TRACE("dictation " + std::to_string(dictation));
            const std::size_t completed = logged("dictation_completed");
            ASSERT_TRUE(startRecording()) << logText();
            sayPhrase();
            ASSERT_TRUE(pressShortcut()) << logText();
            ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > completed; }, 90)) << logText();
            typed += expected;
            ASSERT_TRUE(pumpUntil([&] { return test::readFile(input) == typed; }, 30))
                << "gnome-terminal sent \"" << test::readFile(input) << "\"";
            EXPECT_EQ(lastCompleted(), "pasted");
            EXPECT_EQ(newest()["wasAutoPasted"], true) << newest().dump();
            ASSERT_EQ(clipboardBecomes(kEarlierClipboard, 10), kEarlierClipboard);
        }
    }

    // An application that takes no key as a paste never reads the text: the delivery is a copy in
    // the log and the history, and the transcript stays on the clipboard.
    {
        ChildProcess::Options options;
        options.executable = std::string(VELL_TEST_BIN_DIR) + "/PasteTarget";
        options.arguments = {"--ignore-paste", "--class", "ignoring:Ignoring"};
        options.environment = test::withTestRunMark({"DISPLAY=" + server_.name()});
        ChildProcess ignoring(std::move(options));
        ASSERT_TRUE(pumpUntil([&] { return activeClass(display_) == "Ignoring"; }, 30))
            << "the application that ignores the keys never had the focus";
        const std::size_t completed = logged("dictation_completed");
        ASSERT_TRUE(startRecording()) << logText();
        sayPhrase();
        ASSERT_TRUE(pressShortcut()) << logText();
        ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > completed; }, 90)) << logText();
        EXPECT_EQ(lastCompleted(), "copied");
        json delivered;
        for (const json& record : logRecords())
            if (record.value("event", "") == "dictation_delivered") delivered = record;
        EXPECT_EQ(delivered["fields"], (json{{"delivery", "copied"}, {"reason", "pasteNotRead"}})) << logText();
        const json last = newest();
        EXPECT_EQ(last.value("application", ""), "Ignoring") << last.dump();
        EXPECT_EQ(last["wasAutoPasted"], false) << last.dump();
        EXPECT_EQ(clipboardBecomes(expected, 10), expected);
    }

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
}

// X11 owners that list targets they refuse (xsel: INCR; xterm and Emacs: USER, HOSTNAME and other
// informational ones) own the clipboard and the primary selection, each with its own text. A
// dictation into xterm pastes with Shift+Insert, and one into the test's GTK window with
// Control+V; after each both of the user's selections come back, and neither snapshot failed.
TEST_F(Dictation, IntoXtermAndGtkWithXselXtermOrEmacsOwningBothSelectionsBothComeBack) {
    setUpDictation();
    ASSERT_FALSE(HasFatalFailure());
    GtkClipboard* primary = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
    const auto environment = [&](const std::string& label) {
        fs::create_directories(folder_ / label);
        return std::vector<std::string>{
            "DISPLAY=" + server_.name(),
            "HOME=" + (folder_ / label).string(),
            "XDG_CONFIG_HOME=" + (folder_ / label / "config").string(),
            "XDG_CACHE_HOME=" + (folder_ / label / "cache").string(),
            "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "NO_AT_BRIDGE=1",
            "LANG=C.UTF-8",
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    };
    const std::string emacs = fs::exists("/usr/bin/emacs") ? "/usr/bin/emacs" : "";
    for (const std::string owner : {"xsel", "xterm", "emacs"}) {
        SCOPED_TRACE(owner);
        if (owner == "emacs" && emacs.empty()) {
            RecordProperty("emacs", "not installed: its row is left out");
            continue;
        }
        const std::string clipboardText = "the clipboard " + owner + " was given";
        const std::string primaryText = "the selection " + owner + " was given";
        std::vector<std::unique_ptr<ChildProcess>> owners;
        if (owner == "xsel") {
            for (const auto& [option, text] : {std::pair{"-b", clipboardText}, std::pair{"-p", primaryText}}) {
                ChildProcess::Options options;
                // -n: in the foreground, so that it ends with the test.
                options.executable = "/usr/bin/xsel";
                options.arguments = {"-n", "-i", option};
                options.environment = environment("xsel");
                options.pipeStandardInput = true;
                owners.push_back(std::make_unique<ChildProcess>(std::move(options)));
                WorkerPipeIO::configure(owners.back()->standardInput());
                WorkerPipeIO::write(text, owners.back()->standardInput(), uptimeNow() + 10);
                owners.back()->takeStandardInput();
            }
        } else if (owner == "xterm") {
            // OSC 52 sets each selection (xterm refuses it unless allowed); the shell then waits.
            const auto base64 = [](const std::string& text) {
                gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
                std::string copy = encoded;
                g_free(encoded);
                return copy;
            };
            ChildProcess::Options options;
            options.executable = "/usr/bin/xterm";
            options.arguments = {"-class", "OwnerTerm", "-xrm", "OwnerTerm*disallowedWindowOps: 20,21,SetXprop",
                                 "-e", "sh", "-c",
                                 "printf '\\033]52;c;" + base64(clipboardText) + "\\007\\033]52;p;" +
                                     base64(primaryText) + "\\007'; exec sleep 600"};
            options.environment = environment("xterm-owner");
            owners.push_back(std::make_unique<ChildProcess>(std::move(options)));
        } else {
            ChildProcess::Options options;
            options.executable = emacs;
            options.arguments = {"-Q", "--eval",
                                 "(progn (gui-set-selection 'CLIPBOARD \"" + clipboardText +
                                     "\") (gui-set-selection 'PRIMARY \"" + primaryText + "\"))"};
            options.environment = environment("emacs");
            owners.push_back(std::make_unique<ChildProcess>(std::move(options)));
        }
        ASSERT_EQ(clipboardBecomes(clipboardText, 60), clipboardText);
        ASSERT_EQ(selectionBecomes(primary, primaryText, 60), primaryText);

        const std::string expected = expectedText();
        const auto dictate = [&] {
            const std::size_t completed = logged("dictation_completed");
            ASSERT_TRUE(startRecording()) << logText();
            sayPhrase();
            ASSERT_TRUE(pressShortcut()) << logText();
            ASSERT_TRUE(pumpUntil([&] { return logged("dictation_completed") > completed; }, 90)) << logText();
        };
        {
            // The destination runs a program that writes every byte it is sent to a file (raw
            // mode: no line editing).
            const fs::path input = folder_ / ("xterm-input-" + owner);
            ChildProcess::Options options;
            options.executable = "/usr/bin/xterm";
            options.arguments = {"-e", "sh", "-c", "stty raw; exec cat > '" + input.string() + "'"};
            options.environment = environment("xterm");
            ChildProcess xterm(std::move(options));
            ASSERT_TRUE(pumpUntil([&] { return fs::exists(input) && activeClass(display_) == "XTerm"; }, 90))
                << "xterm never had the focus";
            dictate();
            ASSERT_FALSE(HasFatalFailure());
            EXPECT_TRUE(pumpUntil([&] { return test::readFile(input) == expected; }, 30))
                << "xterm sent \"" << test::readFile(input) << "\"";
            EXPECT_EQ(clipboardBecomes(clipboardText, 30), clipboardText);
            EXPECT_EQ(selectionBecomes(primary, primaryText, 30), primaryText);
        }

        // The test's GTK window, brought forward once xterm is gone.
        clearWindow();
        ASSERT_TRUE(presentOwnWindow(60)) << "the window manager never focused the test's window";
        gtk_widget_grab_focus(view_);
        dictate();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(pumpUntil([&] { return windowText() == expected; }, 30)) << windowText();
        EXPECT_EQ(clipboardBecomes(clipboardText, 30), clipboardText);
        EXPECT_EQ(selectionBecomes(primary, primaryText, 30), primaryText);
        EXPECT_EQ(logged("clipboard_snapshot_failed"), 0u) << logText();
        EXPECT_EQ(logged("primary_snapshot_failed"), 0u) << logText();
    }
}

} // namespace
} // namespace vell::test::endToEnd
