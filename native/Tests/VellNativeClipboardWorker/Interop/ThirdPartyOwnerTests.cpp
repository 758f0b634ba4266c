// The worker against selection owners that are not ours (xclip, xsel, xterm, Emacs), on the real
// CLIPBOARD and PRIMARY selections of an X server of each suite's own: the test run's shared server
// has other tests' owners and readers of both.
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp" // before Xlib users: see there

#include "ClipboardWorkerHarness.hpp"
#include "SelectionPattern.hpp"

#include "Clipboard/X11SelectionOwner.hpp"
#include "Protocols/ClipboardSnapshot.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <poll.h>
#include <random>
#include <thread>

namespace vell::testing {
namespace {

using Values = std::map<std::string, std::vector<std::uint8_t>>;

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// The text's Latin-1 bytes (it holds no character beyond U+00FF).
std::vector<std::uint8_t> latin1Of(std::string_view utf8) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            bytes.push_back(byte);
        } else {
            bytes.push_back(static_cast<std::uint8_t>(((byte & 0x03) << 6) | (utf8[++i] & 0x3F)));
        }
    }
    return bytes;
}

// An Emacs Lisp string literal of the text, its characters beyond ASCII (up to U+00FF) escaped, so
// that it does not depend on the locale Emacs decodes its arguments in.
std::string elispString(std::string_view utf8) {
    std::string literal = "\"";
    for (const std::uint8_t byte : latin1Of(utf8)) {
        if (byte < 0x80) {
            if (byte == '"' || byte == '\\') literal.push_back('\\');
            literal.push_back(static_cast<char>(byte));
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            literal += "\\u00";
            literal.push_back(kHex[byte >> 4]);
            literal.push_back(kHex[byte & 0xF]);
        }
    }
    return literal + "\"";
}

// This process's environment with `set` (NAME=value each) set.
std::vector<std::string> environmentWith(const std::vector<std::string>& set) {
    std::vector<std::string> entries = set;
    for (char** current = environ; *current != nullptr; ++current) {
        const std::string_view entry(*current);
        const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& setting) {
            return entry.starts_with(setting.substr(0, setting.find('=') + 1));
        });
        if (!replaced) entries.emplace_back(entry);
    }
    return entries;
}

std::optional<std::string> programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return std::nullopt;
}

ClipboardSnapshot decodedSnapshot(const WorkerRun& run) {
    EXPECT_TRUE(run.output.ends_with('\n'));
    if (run.output.empty()) return {};
    return ClipboardSnapshot::decode(run.output.substr(0, run.output.size() - 1));
}

class ThirdPartyOwnerTest : public ::testing::Test {
  protected:
    // DISPLAY names it for this process and everything it starts. The owners get a home folder of
    // the suite's own (Emacs makes its folder there).
    static void SetUpTestSuite() {
        server_ = new test::PrivateXServer();
        setenv("DISPLAY", server_->name().c_str(), 1);
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-owners-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = new std::filesystem::path(pattern);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        if (home_ != nullptr) std::filesystem::remove_all(*home_);
        delete home_;
        home_ = nullptr;
    }

    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "the tests need an X display";
        int error = 0;
        ASSERT_TRUE(XFixesQueryExtension(display_, &fixesEvent_, &error)) << "the tests need XFixes";
        for (const char* name : {"CLIPBOARD", "PRIMARY"}) {
            XFixesSelectSelectionInput(display_, DefaultRootWindow(display_),
                                       XInternAtom(display_, name, False), XFixesSetSelectionOwnerNotifyMask);
        }
        XSync(display_, False);
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    Atom atom(const std::string& name) { return XInternAtom(display_, name.c_str(), False); }
    Window owner(const std::string& selection) { return XGetSelectionOwner(display_, atom(selection)); }

    // Forgets the owner changes seen so far, so that the next wait is for a new one.
    void forgetChanges() {
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
        }
    }

    // Waits until a client takes `selection`. Taking it is watched as an event: a new client can be
    // given the window id of one that just left, so comparing owners could miss it.
    bool waitUntilTaken(const std::string& selection, double deadline) {
        const Atom wanted = atom(selection);
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != fixesEvent_ + XFixesSelectionNotify) continue;
                const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                if (change.selection == wanted && change.owner != None) return true;
            }
            const double remaining = deadline - uptimeNow();
            if (remaining <= 0) return false;
            pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
            poll(&descriptor, 1, static_cast<int>(remaining * 1000) + 1);
        }
    }

    // xclip owning CLIPBOARD with `bytes` as `type`, in the foreground until it is killed.
    std::unique_ptr<ChildProcess> startXclip(const std::string& selection, const std::string& type,
                                             const std::string& bytes) {
        forgetChanges();
        ChildProcess::Options options;
        options.executable = "/usr/bin/xclip";
        options.arguments = {"-quiet",  "-selection", selection == "PRIMARY" ? "primary" : "clipboard",
                             "-target", type,         "-in"};
        options.pipeStandardInput = true;
        auto xclip = std::make_unique<ChildProcess>(std::move(options));
        WorkerPipeIO::configure(xclip->standardInput());
        WorkerPipeIO::write(bytes, xclip->standardInput(), uptimeNow() + 30);
        xclip->takeStandardInput();
        EXPECT_TRUE(waitUntilTaken(selection, uptimeNow() + 30)) << "xclip did not take " << selection;
        return xclip;
    }

    static test::PrivateXServer* server_;
    static std::filesystem::path* home_;
    Display* display_ = nullptr;
    int fixesEvent_ = 0;
};

test::PrivateXServer* ThirdPartyOwnerTest::server_ = nullptr;
std::filesystem::path* ThirdPartyOwnerTest::home_ = nullptr;

TEST_F(ThirdPartyOwnerTest, SnapshotHoldsExactlyWhatXclipServes) {
    std::mt19937 random(7);
    std::string binary(1'500'000, '\0'); // above xclip's single-request size here: sent by INCR
    for (char& c : binary)
        c = static_cast<char>(random());
    struct Case {
        std::string type;
        std::string bytes;
    };
    for (const Case& c : {Case{"UTF8_STRING", "Grüße / 😀 \"quoted\"\n"}, Case{"image/png", binary}}) {
        SCOPED_TRACE(c.type);
        const auto xclip = startXclip("CLIPBOARD", c.type, c.bytes);
        const Window served = owner("CLIPBOARD");
        const WorkerRun run = runWorker({"CLIPBOARD"});
        ASSERT_EQ(run.status, 0);
        const ClipboardSnapshot snapshot = decodedSnapshot(run);
        ASSERT_EQ(snapshot.items.size(), 1u);
        EXPECT_EQ(snapshot.items[0].values, (Values{{c.type, bytesOf(c.bytes)}}));
        // Reading took nothing from the owner.
        EXPECT_EQ(owner("CLIPBOARD"), served);
    }
}

// Owners that list protocol targets (INCR, DELETE, SAVE_TARGETS...) and informational ones (USER,
// HOSTNAME, LENGTH...) beside their text, and refuse some of them: only the text is read, and it is
// given back whole once the application has written its own text and restored the snapshot.
enum class Owner { xclip, xsel, xterm, emacs, fixture, fixtureRefusingContent };

struct OwnerRow {
    Owner owner;
    std::string selection;
};

std::string ownerName(Owner owner) {
    switch (owner) {
    case Owner::xclip:
        return "xclip";
    case Owner::xsel:
        return "xsel";
    case Owner::xterm:
        return "xterm";
    case Owner::emacs:
        return "emacs";
    case Owner::fixture:
        return "fixture";
    case Owner::fixtureRefusingContent:
        return "fixtureRefusingContent";
    }
    return "?";
}

void PrintTo(const OwnerRow& row, std::ostream* out) {
    *out << ownerName(row.owner) << " on " << row.selection;
}

// The fixture's content targets; the rest of its list is informational (refused, a number, or a
// name) and protocol targets, none of which may be asked for.
const std::vector<std::string> kFixtureScript{"UTF8_STRING=bytes:40", "text/html=incr:70000:16384",
                                              "USER=refuse",          "HOSTNAME=refuse",
                                              "IP_ADDRESS=refuse",    "LENGTH=atom",
                                              "CLIENT_WINDOW=refuse", "OWNER_OS=bytes:5",
                                              "FILE_NAME=refuse",     "INTEGER=refuse"};

class OwnerTable : public ThirdPartyOwnerTest, public ::testing::WithParamInterface<OwnerRow> {
  protected:
    // Starts the row's third-party owner on the row's selection with `text` and waits until it owns
    // it (the fixture rows start a ScriptedSelectionOwner instead).
    std::unique_ptr<ChildProcess> startOwner(const OwnerRow& row, const std::string& text) {
        forgetChanges();
        ChildProcess::Options options;
        const bool clipboard = row.selection == "CLIPBOARD";
        switch (row.owner) {
        case Owner::xclip:
            return startXclip(row.selection, "UTF8_STRING", text);
        case Owner::xsel:
            // -n: in the foreground, so that it can be ended.
            options.executable = "/usr/bin/xsel";
            options.arguments = {"-n", "-i", clipboard ? "-b" : "-p"};
            options.pipeStandardInput = true;
            break;
        case Owner::xterm: {
            // OSC 52 sets the selection (xterm refuses it unless allowed); the shell then waits.
            gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
            const std::string encoded = base64;
            g_free(base64);
            options.executable = "/usr/bin/xterm";
            options.arguments = {"-xrm",
                                 "XTerm*disallowedWindowOps: 20,21,SetXprop",
                                 "-e",
                                 "/bin/sh",
                                 "-c",
                                 std::string("printf '\\033]52;") + (clipboard ? "c" : "p") + ";" + encoded +
                                     "\\007'; exec sleep 600"};
            break;
        }
        case Owner::emacs:
            options.executable = *programOnPath("emacs");
            options.arguments = {"-Q", "--eval",
                                 "(gui-set-selection '" + row.selection + " " + elispString(text) + ")"};
            break;
        case Owner::fixture:
        case Owner::fixtureRefusingContent:
            return nullptr;
        }
        // The owners' text types depend on the locale (xsel offers UTF8_STRING and xterm serves it
        // right only in a UTF-8 one): the users'.
        options.environment = environmentWith({"LC_ALL=C.UTF-8", "HOME=" + home_->string(),
                                               "XDG_CACHE_HOME=" + (*home_ / "cache").string(),
                                               "XDG_CONFIG_HOME=" + (*home_ / "config").string()});
        const bool givenOnStandardInput = options.pipeStandardInput;
        auto process = std::make_unique<ChildProcess>(std::move(options));
        if (givenOnStandardInput) {
            WorkerPipeIO::configure(process->standardInput());
            WorkerPipeIO::write(text, process->standardInput(), uptimeNow() + 30);
            process->takeStandardInput();
        }
        EXPECT_TRUE(waitUntilTaken(row.selection, uptimeNow() + 60))
            << ownerName(row.owner) << " did not take " << row.selection;
        return process;
    }

    // What a fresh worker reads from the selection while `restored` owns it in this process.
    WorkerRun readWhileServing(X11SelectionOwner& restored, const std::string& selection) {
        GMainContext* context = g_main_context_new();
        restored.attach(context);
        std::atomic<bool> done{false};
        WorkerRun run;
        std::thread reader([&] {
            run = runWorker({selection});
            done = true;
            g_main_context_wakeup(context);
        });
        while (!done)
            g_main_context_iteration(context, TRUE);
        reader.join();
        g_main_context_unref(context);
        return run;
    }
};

TEST_P(OwnerTable, SnapshotHoldsEveryTextTypeAndIsGivenBackWhole) {
    const OwnerRow& row = GetParam();
    if (row.owner == Owner::emacs && !programOnPath("emacs")) GTEST_SKIP() << "emacs is not installed";
    const std::string text = "Kept é by " + ownerName(row.owner) + " on " + row.selection;

    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<ScriptedSelectionOwner> fixture;
    Values expected;
    int expectedStatus = 0;
    switch (row.owner) {
    case Owner::xclip:
        expected = {{"UTF8_STRING", bytesOf(text)}};
        break;
    // xsel serves the bytes it was given under each name.
    case Owner::xsel:
        expected = {{"UTF8_STRING", bytesOf(text)}, {"TEXT", bytesOf(text)}, {"STRING", bytesOf(text)}};
        break;
    case Owner::xterm:
    case Owner::emacs:
        expected = {{"UTF8_STRING", bytesOf(text)},
                    {"TEXT", latin1Of(text)},
                    {"COMPOUND_TEXT", latin1Of(text)},
                    {"STRING", latin1Of(text)}};
        break;
    case Owner::fixture:
        expected = {{"UTF8_STRING", selectionPattern("UTF8_STRING", 40)},
                    {"text/html", selectionPattern("text/html", 70'000)}};
        break;
    case Owner::fixtureRefusingContent:
        expectedStatus = 65;
        break;
    }
    if (row.owner == Owner::fixture || row.owner == Owner::fixtureRefusingContent) {
        std::vector<std::string> script = kFixtureScript;
        if (row.owner == Owner::fixtureRefusingContent) script.push_back("text/plain=refuse");
        forgetChanges();
        fixture = std::make_unique<ScriptedSelectionOwner>(row.selection, script);
    } else {
        process = startOwner(row, text);
    }
    const Window served = owner(row.selection);

    const WorkerRun run = runWorker({row.selection});
    ASSERT_EQ(run.status, expectedStatus);
    EXPECT_EQ(owner(row.selection), served) << "reading took the selection from its owner";
    if (fixture) {
        const auto report = fixture->finish();
        EXPECT_TRUE(report.stillOwner);
        // Only the list and the content: no protocol or informational target was asked for.
        std::vector<std::string> asked{"TARGETS", "UTF8_STRING", "text/html"};
        if (row.owner == Owner::fixtureRefusingContent) asked.push_back("text/plain");
        EXPECT_EQ(report.requests, asked);
    }
    if (expectedStatus != 0) {
        EXPECT_EQ(run.output, "");
        return;
    }
    const ClipboardSnapshot snapshot = decodedSnapshot(run);
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(snapshot.items[0].values, expected);

    // As the delivery does: the transcript replaces the selection, then the snapshot is restored.
    X11SelectionOwner application(row.selection);
    ASSERT_TRUE(application.writeText("the transcript"));
    ASSERT_TRUE(application.writeItems({snapshot.items[0].values}));
    process.reset();
    fixture.reset();
    const WorkerRun again = readWhileServing(application, row.selection);
    ASSERT_EQ(again.status, 0);
    const ClipboardSnapshot restored = decodedSnapshot(again);
    ASSERT_EQ(restored.items.size(), 1u);
    EXPECT_EQ(restored.items[0].values, expected);
}

std::vector<OwnerRow> ownerRows() {
    std::vector<OwnerRow> rows;
    for (const Owner owner : {Owner::xclip, Owner::xsel, Owner::xterm, Owner::emacs, Owner::fixture,
                              Owner::fixtureRefusingContent}) {
        for (const char* selection : {"CLIPBOARD", "PRIMARY"})
            rows.push_back({owner, selection});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Owners, OwnerTable, ::testing::ValuesIn(ownerRows()),
                         [](const ::testing::TestParamInfo<OwnerRow>& info) {
                             return ownerName(info.param.owner) + "_" + info.param.selection;
                         });

} // namespace
} // namespace vell::testing
