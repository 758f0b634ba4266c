#include "Support/OtherUsers.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include "Base/FileError.hpp"
#include "VellPlatform/LoginItem/XdgAutostartEntry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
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

// The command each autostart entry of `configHome` runs in a systemd user session, by unit file
// name: systemd's own generator turns the entries into units, and systemd's own unit parser (its
// test mode, which dumps every unit it loaded) reads them. Warnings and refusals land in `log`.
std::map<std::string, std::vector<std::string>> systemdCommands(const fs::path& configHome,
                                                                const fs::path& scratch, std::string& log) {
    const fs::path units = scratch / "units";
    fs::create_directories(units);
    const std::string generator = "/lib/systemd/user-generators/systemd-xdg-autostart-generator";
    const test::ProgramResult generated = test::runProgram(
        "/bin/sh", {"-c", "exec \"$0\" \"$1\" \"$1\" \"$1\" 2>&1", generator, units.string()},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + configHome.string(),
                                 "XDG_CONFIG_DIRS=" + (scratch / "none").string(), "PATH=/usr/bin:/bin"});
    log = generated.output;
    EXPECT_EQ(generated.status, 0) << log;

    // systemd refuses its test mode to root: there it runs as nobody, in folders nobody may use.
    const fs::path home = scratch / "home";
    const fs::path runtime = scratch / "runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<std::string> command;
    if (::geteuid() == 0) {
        for (const fs::path& folder : {scratch.parent_path(), scratch, units})
            ::chmod(folder.c_str(), 0755);
        EXPECT_EQ(::chown(home.c_str(), 65534, 65534), 0);
        EXPECT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
        command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    command.insert(command.end(), {"/lib/systemd/systemd", "--test", "--user", "--no-pager",
                                   "--log-target=console", "--unit=xdg-desktop-autostart.target"});
    std::string line = "exec";
    for (const std::string& word : command)
        line += " '" + word + "'";
    const test::ProgramResult dumped = test::runProgram(
        "/bin/sh", {"-c", line + " 2>&1"},
        std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                 "XDG_RUNTIME_DIR=" + runtime.string(),
                                 "SYSTEMD_UNIT_PATH=" + units.string() + ":", "PATH=/usr/bin:/bin"});
    EXPECT_EQ(dumped.status, 0) << dumped.output.substr(0, 4000);

    std::map<std::string, std::vector<std::string>> commands;
    std::istringstream lines(dumped.output);
    std::string unit;
    for (std::string text; std::getline(lines, text);) {
        const std::size_t at = text.find("-> Unit ");
        if (at != std::string::npos) {
            unit = text.substr(at + 8);
            if (!unit.empty() && unit.back() == ':') unit.pop_back();
            continue;
        }
        const std::size_t command = text.find("Command Line: ");
        if (command == std::string::npos || !unit.starts_with("app-") || commands.contains(unit)) continue;
        gint argc = 0;
        gchar** argv = nullptr;
        std::vector<std::string> arguments;
        if (g_shell_parse_argv(text.c_str() + command + 14, &argc, &argv, nullptr)) {
            arguments.assign(argv, argv + argc);
            g_strfreev(argv);
        }
        commands[unit] = arguments;
    }
    // Only the lines about units: the dump itself is long.
    std::istringstream all(dumped.output);
    for (std::string text; std::getline(all, text) && !text.starts_with("-> ");)
        log += text + "\n";
    return commands;
}

// Every name is started for real through GLib's launcher and through a systemd user session (the
// autostart generator and the unit parser of Debian's systemd): each must run the executable with
// no argument. A path they would not all take as written is run through the launcher link.
TEST(XdgAutostartEntry, TheEntryStartsExactlyTheExecutableWhateverItsFolderIsCalled) {
    test::TemporaryFolder root;
    // As root, systemd reads the units as another user (below).
    if (::geteuid() == 0)
        if (const auto reason = test::unreachableByOtherUsers(root.path())) GTEST_SKIP() << *reason;
    // Each with whether the entry names it directly (else through the launcher link).
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plain", true},
        {"with  two spaces, dashes-and_under.scores", true},
        {"quotes \"double\" and 'single'", false},
        {"dollar $HOME and ${PATH}", false},
        {"backquote `id` here", false},
        {"back\\slash \\\" \\n", false},
        {"semicolon; pipe | ampersand & star * tilde ~", false},
        {"percent 100% %u %f %%", false},
        {"line\nbreak\ttab", false},
        {"ünïcødé 名前", true},
    };
    std::vector<std::string> names;
    std::vector<fs::path> executables;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& [name, direct] = cases[index];
        names.push_back(name);
        SCOPED_TRACE(name);
        const XdgAutostartEntry entry("com.vell.app.case" + std::to_string(index), "Quendle",
                                      root / "config/autostart");
        const fs::path executable = root / "apps" / name / "Quendle/bin/VellNative";
        executables.push_back(executable);
        fs::create_directories(executable.parent_path());
        fs::copy_file(kProbe, executable);

        entry.install(executable);
        EXPECT_TRUE(entry.isEnabled());
        EXPECT_EQ(test::modeOf(entry.file()), 0644u);
        EXPECT_EQ(XdgAutostartEntry::namesAsWritten(executable.string()), direct);
        const fs::path program = direct ? executable : entry.launcher();
        EXPECT_EQ(launchArguments(entry.file()), std::vector<std::string>{program.string()});
        if (!direct) {
            EXPECT_EQ(fs::read_symlink(entry.launcher()), executable);
        }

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

    ASSERT_TRUE(fs::exists("/lib/systemd/user-generators/systemd-xdg-autostart-generator"))
        << "Debian's systemd package is missing (scripts/setup installs it)";
    std::string log;
    const auto commands = systemdCommands(root / "config", root / "systemd", log);
    for (std::size_t index = 0; index < names.size(); ++index) {
        SCOPED_TRACE(names[index]);
        const std::string unit = "app-com.vell.app.case" + std::to_string(index) + "@autostart.service";
        const auto found = commands.find(unit);
        ASSERT_NE(found, commands.end()) << "systemd did not load " << unit << "\n" << log;
        ASSERT_FALSE(found->second.empty()) << log;
        // ExecStart=: runs the words as they are, with no shell and no variables expanded.
        const fs::path report = root / "report";
        fs::remove(report);
        const test::ProgramResult started = test::runProgram(
            found->second.front(), std::vector<std::string>(found->second.begin() + 1, found->second.end()),
            test::withTestRunMark({"VELL_AUTOSTART_PROBE_REPORT=" + report.string()}));
        EXPECT_EQ(started.status, 0);
        EXPECT_EQ(waitForFile(report), executables[index].string() + "\n1\n");
    }
    EXPECT_EQ(log.find("escape"), std::string::npos) << log;
}

// A later registration for a path every launcher takes as written needs no launcher: it goes, and
// so does it with the entry.
TEST(XdgAutostartEntry, TheLauncherLinkGoesWhenNothingNamesIt) {
    test::TemporaryFolder root;
    const XdgAutostartEntry entry("com.vell.app", "Quendle", root / "config/autostart");
    EXPECT_EQ(entry.launcher(), root / "config/com.vell.app/launch-at-login");
    entry.install(root / "apps/100%/VellNative");
    EXPECT_EQ(fs::read_symlink(entry.launcher()), root / "apps/100%/VellNative");
    entry.install(root / "apps/moved/VellNative");
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry.launcher())));
    entry.install(root / "apps/$HOME/VellNative");
    entry.remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry.launcher())));
    EXPECT_FALSE(fs::exists(entry.file()));
    // Something else at the launcher's path is not ours to remove.
    test::writeFile(entry.launcher(), "not a link");
    entry.remove();
    EXPECT_EQ(test::readFile(entry.launcher()), "not a link");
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
