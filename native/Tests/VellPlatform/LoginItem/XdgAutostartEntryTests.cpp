#include "VellNative/NativeTestSupport.hpp"

#include "Base/FileError.hpp"
#include "VellPlatform/LoginItem/XdgAutostartEntry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vell {
namespace {

namespace fs = std::filesystem;

const fs::path kProbe = fs::path(VELL_TEST_BIN_DIR) / "VellAutostartProbe";

// The arguments a session runs for an entry, by the Desktop Entry rules as GLib applies them
// when launching: key-file unescaping, "%%" to "%" (an entry without field codes), then the
// quoting rules.
std::vector<std::string> launchArguments(const fs::path& entry) {
    GKeyFile* keys = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(keys);
    if (exec == nullptr) return {};
    std::string expanded;
    for (const char* c = exec; *c != '\0'; ++c) {
        if (*c != '%') {
            expanded += *c;
        } else if (c[1] == '%') {
            expanded += '%';
            ++c;
        } else {
            ADD_FAILURE() << "a field code in " << exec;
        }
    }
    g_free(exec);
    gint argc = 0;
    gchar** argv = nullptr;
    std::vector<std::string> arguments;
    if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
        for (gint i = 0; i < argc; ++i)
            arguments.emplace_back(argv[i]);
        g_strfreev(argv);
    }
    return arguments;
}

std::string waitForFile(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return test::readFile(file);
}

TEST(XdgAutostartEntry, TheEntryStartsExactlyTheExecutableWhateverItsFolderIsCalled) {
    test::TemporaryFolder root;
    const XdgAutostartEntry entry("com.vell.app", "Quendle", root / "config/autostart");
    const std::vector<std::string> names = {
        "plain",
        "with  two spaces",
        "quotes \"double\" and 'single'",
        "dollar $HOME and ${PATH}",
        "backquote `id` here",
        "back\\slash \\\" \\n",
        "semicolon; pipe | ampersand & star * tilde ~",
        "percent 100% %u %f %%",
        "line\nbreak\ttab",
        "ünïcødé 名前",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path executable = root / "apps" / name / "Quendle/bin/VellNative";
        fs::create_directories(executable.parent_path());
        fs::copy_file(kProbe, executable);

        entry.install(executable);
        EXPECT_TRUE(entry.isEnabled());
        EXPECT_EQ(test::modeOf(entry.file()), 0644u);
        // Launchers look the program up before they expand "%%" (GLib refuses the entry, systemd's
        // generator skips it), so a path with a "%" is run through the shell.
        const std::vector<std::string> expected =
            name.find('%') == std::string::npos
                ? std::vector<std::string>{executable.string()}
                : std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\"", executable.string()};
        EXPECT_EQ(launchArguments(entry.file()), expected);

        // Every name is launched for real: the program must be the executable, with no argument.
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.file().c_str());
        ASSERT_NE(info, nullptr) << test::readFile(entry.file());
        const fs::path report = root / "report";
        fs::remove(report);
        const test::ScopedEnvironment environment({{"VELL_AUTOSTART_PROBE_REPORT", report.string()}});
        GError* error = nullptr;
        const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        g_object_unref(info);
        ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");
        EXPECT_EQ(waitForFile(report), executable.string() + "\n1\n");
    }
}

TEST(XdgAutostartEntry, OnlyAnEntryTheSessionWillStartIsEnabled) {
    const std::string base = "[Desktop Entry]\nType=Application\nName=Quendle\nExec=/usr/bin/true\n";
    struct Case {
        std::optional<std::string> contents; // none: no file
        bool enabled;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {base, true},
        {base + "Hidden=true\n", false},
        {base + "Hidden=false\n", true},
        {base + "X-GNOME-Autostart-enabled=false\n", false},
        {base + "X-GNOME-Autostart-enabled=true\n", true},
        {"[Other Group]\nExec=/usr/bin/true\n", false},
        {"not a desktop entry\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents.value_or("(no file)"));
        test::TemporaryFolder root;
        const XdgAutostartEntry entry("com.vell.app", "Quendle", root / "autostart");
        if (c.contents) test::writeFile(entry.file(), *c.contents);
        EXPECT_EQ(entry.isEnabled(), c.enabled);

        // Registering replaces whatever was there with an enabled entry; removing takes it away.
        entry.install(kProbe);
        EXPECT_TRUE(entry.isEnabled());
        EXPECT_EQ(test::readFile(entry.file()).find("Hidden"), std::string::npos);
        entry.remove();
        EXPECT_FALSE(fs::exists(entry.file()));
        EXPECT_FALSE(entry.isEnabled());
        EXPECT_NO_THROW(entry.remove());
    }
}

TEST(XdgAutostartEntry, FailuresToWriteOrRemoveAreThrown) {
    test::TemporaryFolder root;
    test::writeFile(root / "file", "x");
    const XdgAutostartEntry underAFile("com.vell.app", "Quendle", root / "file/autostart");
    EXPECT_THROW(underAFile.install(kProbe), FileError);

    const XdgAutostartEntry occupied("com.vell.app", "Quendle", root / "autostart");
    test::writeFile(occupied.file() / "inside", "x");
    EXPECT_FALSE(occupied.isEnabled());
    EXPECT_THROW(occupied.remove(), FileError);
    EXPECT_THROW(occupied.install(kProbe), FileError);

    const XdgAutostartEntry plain("com.vell.app", "Quendle", root / "plain");
    EXPECT_THROW(plain.install(root / "not \xff utf-8"), FileError);
    EXPECT_FALSE(fs::exists(plain.file()));
}

TEST(XdgAutostartEntry, TheStandardFolderFollowsXdgConfigHome) {
    const test::ScopedEnvironment set({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}});
    EXPECT_EQ(XdgAutostartEntry::standardFolder(), fs::path("/c/autostart"));
    const test::ScopedEnvironment unset({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "relative"}});
    EXPECT_EQ(XdgAutostartEntry::standardFolder(), fs::path("/h/.config/autostart"));
}

} // namespace
} // namespace vell
