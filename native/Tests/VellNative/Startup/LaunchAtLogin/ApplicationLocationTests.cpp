#include "VellNative/NativeTestSupport.hpp"

#include "Application/ApplicationRenameMigration.hpp"
#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

const fs::path kProbe = fs::path(VELL_TEST_BIN_DIR) / "VellLaunchAtLoginProbe";

void writeInformation(const fs::path& applicationFolder, const std::string& identifier) {
    test::writeFile(ApplicationInfo::file(applicationFolder),
                    "[Application]\nIdentifier=" + identifier + "\nVersion=0.9\nBuild=9\n");
}

// An application folder with the probe as its program.
fs::path installProbe(const fs::path& applicationFolder) {
    const fs::path program = applicationFolder / "bin" / "VellNative";
    fs::create_directories(program.parent_path());
    fs::copy_file(kProbe, program);
    writeInformation(applicationFolder, "com.vell.app");
    return program;
}

class ApplicationLocationTest : public ::testing::Test {
  protected:
    test::TemporaryFolder root;
    fs::path home = fs::canonical(root.path()) / "home";
    test::ScopedEnvironment environment{
        {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (root / "config").string()}}};

    std::string run(const fs::path& program, const std::string& command) {
        const test::ProgramResult result = test::runProgram(program.string(), {command});
        EXPECT_EQ(result.status, 0) << program;
        return result.output;
    }
};

TEST_F(ApplicationLocationTest, OnlyACopyInAnApplicationsFolderMayRegister) {
    fs::create_directories(home / "Applications");
    fs::create_directories(home / "Downloads");
    const fs::path installed = installProbe(home / "Applications/Quendle");
    const fs::path nested = installProbe(home / "Applications/Tools/Quendle");
    const fs::path downloaded = installProbe(home / "Downloads/Quendle");
    const fs::path beside = installProbe(home / "Applications Old/Quendle");
    // Started through links: what counts is where the program really is.
    fs::create_directory_symlink(home / "Applications/Quendle", home / "Desktop Quendle");
    fs::create_directory_symlink(home / "Downloads/Quendle", home / "Applications/Linked");

    struct Case {
        fs::path program;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {installed, "registered\n"},
        {nested, "registered\n"},
        {home / "Desktop Quendle/bin/VellNative", "registered\n"},
        {downloaded, "not-installed\n"},
        {beside, "not-installed\n"},
        {home / "Applications/Linked/bin/VellNative", "not-installed\n"},
    };
    const fs::path entry = root / "config/autostart/com.vell.app.desktop";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        fs::remove(entry);
        EXPECT_EQ(run(c.program, "enable"), c.answer);
        ASSERT_EQ(fs::exists(entry), c.answer == "registered\n");
        // The entry names the program where it really is.
        if (fs::exists(entry)) {
            EXPECT_NE(test::readFile(entry).find("Exec=\"" + fs::canonical(c.program).string() + "\"\n"),
                      std::string::npos);
        }
    }
}

TEST_F(ApplicationLocationTest, TheLaunchSequenceFindsAFormerCopyInTheUsersApplications) {
    installProbe(home / "Downloads/Quendle");
    const fs::path former = home / "Applications/Vell";
    writeInformation(former, "com.vell.app");
    EXPECT_EQ(run(home / "Downloads/Quendle/bin/VellNative", "legacy"), former.string() + "\n");

    writeInformation(former, "com.other.app");
    EXPECT_EQ(run(home / "Downloads/Quendle/bin/VellNative", "legacy"), "");
}

TEST(ApplicationRenameMigration, FindsFormerCopiesWithOurIdentifierInRootOrder) {
    test::TemporaryFolder folder;
    const fs::path root = fs::canonical(folder.path());
    const fs::path opt = root / "opt";
    const fs::path apps = root / "home/Applications";
    const fs::path current = root / "home/Applications/Quendle";
    writeInformation(current, "com.vell.app");

    struct Case {
        const char* what;
        std::function<void()> arrange;
        fs::path current;
        Paths expected;
    };
    const std::vector<Case> cases = {
        {"none", [] {}, current, {}},
        {"both roots",
         [&] {
             writeInformation(opt / "Vell", "com.vell.app");
             writeInformation(apps / "Vell", "com.vell.app");
         },
         current,
         {opt / "Vell", apps / "Vell"}},
        {"another identifier",
         [&] {
             writeInformation(opt / "Vell", "com.other.app");
             writeInformation(apps / "Vell", "com.vell.app");
         },
         current,
         {apps / "Vell"}},
        {"no information file",
         [&] {
             fs::create_directories(opt / "Vell/bin");
             test::writeFile(ApplicationInfo::file(apps / "Vell"), "[Application]\nVersion=1\n");
         },
         current,
         {}},
        {"a link to the running copy",
         [&] { fs::create_directory_symlink(current, apps / "Vell"); },
         current,
         {}},
        {"a link to another copy, as built",
         [&] {
             writeInformation(root / "elsewhere/Vell", "com.vell.app");
             fs::create_directory_symlink(root / "elsewhere/Vell", opt / "Vell");
         },
         current,
         {opt / "Vell"}},
        {"a dangling link", [&] { fs::create_directory_symlink(root / "gone", opt / "Vell"); }, current, {}},
        {"the running copy still has the former name",
         [&] {
             writeInformation(opt / "Vell", "com.vell.app");
             writeInformation(apps / "Vell", "com.vell.app");
         },
         apps / "Vell",
         {}},
        {"the running copy reached through a link named Quendle",
         [&] {
             writeInformation(opt / "Vell", "com.vell.app");
             fs::create_directory_symlink(apps / "Vell", root / "Quendle");
             writeInformation(apps / "Vell", "com.vell.app");
         },
         root / "Quendle",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(opt);
        fs::remove_all(apps / "Vell");
        fs::remove_all(root / "elsewhere");
        fs::remove(root / "Quendle");
        fs::create_directories(opt);
        c.arrange();
        EXPECT_EQ(ApplicationRenameMigration::legacyCopies(c.current, {opt, apps}, "com.vell.app"),
                  c.expected);
    }
}

} // namespace
} // namespace vell
