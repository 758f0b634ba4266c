#include "VellNative/NativeTestSupport.hpp"

#include "Workspace/TerminalPasteKeys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Kind = TerminalPasteKeys::Kind;

// Desktop entries in private data folders, set before GLib reads its folders (it keeps them for
// the process): the user's own and one system folder of XDG_DATA_DIRS.
class DesktopEntries : public ::testing::Environment {
  public:
    void SetUp() override {
        const fs::path user = folder_ / "user";
        const fs::path system = folder_ / "system";
        ::setenv("XDG_DATA_HOME", user.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
        const auto entry = [](const fs::path& data, const std::string& id, const std::string& body) {
            test::writeFile(data / "applications" / (id + ".desktop"),
                            "[Desktop Entry]\nType=Application\nExec=true\n" + body);
        };
        // A terminal the table does not know, found by its StartupWMClass.
        entry(system, "fixture-term",
              "Name=Fixture Term\nStartupWMClass=FixtureTerm\nCategories=System;TerminalEmulator;\n");
        // One found by its id, in reverse-DNS form as a Wayland app id names it.
        entry(user, "org.example.Shell", "Name=Shell\nCategories=GTK;System;TerminalEmulator;\n");
        // A known terminal whose window gives other names than the table's: its entry's id serves.
        entry(system, "org.wezfurlong.wezterm",
              "Name=WezTerm\nStartupWMClass=WezTermWindow\nCategories=System;TerminalEmulator;\n");
        // Not terminals.
        entry(system, "org.example.Notes", "Name=Notes\nCategories=Office;TextEditor;\n");
        entry(system, "fixture-lookalike",
              "Name=Lookalike\nStartupWMClass=Lookalike\nCategories=Utility;TerminalEmulatorTools;\n");
        entry(user, "fixture-uncategorised", "Name=Uncategorised\n");
    }

  private:
    test::TemporaryFolder folder_;
};
const auto* const entriesEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEntries);

// The names a window gives: WM_CLASS instance and class on X11, the app id on Wayland.
TEST(TerminalPasteKeys, TellsTerminalsAndTheirPasteKeysFromTheNamesOfTheirWindows) {
    const struct {
        std::vector<std::string> names;
        Kind expected;
    } cases[] = {
        // The xterm family pastes PRIMARY with Shift+Insert.
        {{"xterm", "XTerm"}, Kind::shiftInsert},
        {{"uxterm", "UXTerm"}, Kind::shiftInsert},
        // rxvt-unicode too: its WM_CLASS, and its desktop entry's id.
        {{"urxvt", "URxvt"}, Kind::shiftInsert},
        {{"rxvt-unicode"}, Kind::shiftInsert},
        // Control+Shift+V, by WM_CLASS and by app id.
        {{"xfce4-terminal", "Xfce4-terminal"}, Kind::controlShiftV},
        {{"gnome-terminal-server", "Gnome-terminal"}, Kind::controlShiftV},
        {{"org.gnome.Terminal"}, Kind::controlShiftV},
        {{"konsole", "konsole"}, Kind::controlShiftV},
        {{"Alacritty", "Alacritty"}, Kind::controlShiftV},
        {{"kitty", "kitty"}, Kind::controlShiftV},
        {{"foot"}, Kind::controlShiftV},
        {{"footclient"}, Kind::controlShiftV},
        // Known through its desktop entry's id.
        {{"wezterm-gui", "WezTermWindow"}, Kind::controlShiftV},
        // Terminals by their desktop entries, keys unknown.
        {{"fixture-term", "FixtureTerm"}, Kind::unknownTerminal},
        {{"org.example.shell"}, Kind::unknownTerminal},
        // Editors whose Control+V edits: GUI Emacs (GTK, Lucid; pgtk's app id), gvim.
        {{"emacs", "Emacs"}, Kind::yankShiftInsert},
        {{"emacs"}, Kind::yankShiftInsert},
        {{"gvim", "Gvim"}, Kind::vimShiftInsert},
        // Other applications.
        {{"org.example.Notes"}, Kind::notTerminal},
        {{"lookalike", "Lookalike"}, Kind::notTerminal},
        {{"fixture-uncategorised"}, Kind::notTerminal},
        {{"end-to-end-notes", "EndToEndNotes"}, Kind::notTerminal},
        {{"firefox-esr", "firefox-esr"}, Kind::notTerminal},
        {{}, Kind::notTerminal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TerminalPasteKeys::of(c.names), c.expected) << ::testing::PrintToString(c.names);
}

TEST(TerminalPasteKeys, ReadsTheNamesARunningApplicationGives) {
    const auto application = [](std::optional<std::string> instance, std::optional<std::string> className) {
        auto record = std::make_shared<RunningApplication::Record>();
        record->bundleIdentifier = std::move(instance);
        record->localizedName = std::move(className);
        return RunningApplication(record);
    };
    EXPECT_EQ(TerminalPasteKeys::of(application("xterm", "XTerm")), Kind::shiftInsert);
    EXPECT_EQ(TerminalPasteKeys::of(application(std::nullopt, "FixtureTerm")), Kind::unknownTerminal);
    EXPECT_EQ(TerminalPasteKeys::of(application("foot", "Foot")), Kind::controlShiftV);
    EXPECT_EQ(TerminalPasteKeys::of(application(std::nullopt, std::nullopt)), Kind::notTerminal);
}

} // namespace
} // namespace vell
