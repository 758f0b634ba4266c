/*
 * Checks a store of boolean flags kept in a key file on disk, using real files in temporary
 * folders. The cases set flags and read them back, swap the file's contents underneath a live
 * object, and block the write. Reading falls back to false on missing or malformed input, while a
 * failed write throws. The last case checks only how the default path is derived from the
 * environment.
 */
#include "VellNative/NativeTestSupport.hpp"

#include "Base/FileError.hpp"
#include "VellPlatform/UserDefaults/UserDefaults.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

namespace fs = std::filesystem;

// The file contents in the table below spell this key out, so changing it here alone makes the two
// rows that expect true fail.
constexpr const char* kFlag = "quendle.login-item-path-migration.v1";

TEST(UserDefaults, AFlagReadsFalseUntilSetAndOtherEntriesStay) {
    test::TemporaryFolder root;
    const fs::path file = root / "config/com.vell.app/defaults.ini";
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.boolValue(kFlag));

    defaults.setBool(kFlag, true);
    EXPECT_TRUE(defaults.boolValue(kFlag));
    EXPECT_TRUE(UserDefaults(file).boolValue(kFlag)) << "another object over the same file";
    EXPECT_EQ(test::modeOf(file), 0600u);

    // The file is replaced behind the live object, so the next setBool has to merge into what is
    // on disk now; writing back earlier state would lose other.flag and the Elsewhere group.
    test::writeFile(file, "# kept\n[Defaults]\nother.flag=true\n[Elsewhere]\nkey=value\n");
    defaults.setBool(kFlag, true);
    EXPECT_TRUE(defaults.boolValue("other.flag"));
    const std::string text = test::readFile(file);
    EXPECT_NE(text.find("# kept"), std::string::npos) << text;
    EXPECT_NE(text.find("key=value"), std::string::npos) << text;

    defaults.setBool(kFlag, false);
    EXPECT_FALSE(defaults.boolValue(kFlag));
}

TEST(UserDefaults, AnythingButAKeyFileTrueReadsFalse) {
    struct Case {
        std::string contents;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"[Defaults]\nquendle.login-item-path-migration.v1=true\n", true},
        {"[Defaults]\nquendle.login-item-path-migration.v1=false\n", false},
        {"[Defaults]\nquendle.login-item-path-migration.v1=yes\n", false},
        {"[Defaults]\nquendle.login-item-path-migration.v1=1\n", true}, // the key-file form of true
        {"[Other]\nquendle.login-item-path-migration.v1=true\n", false},
        {"no group at all\n", false},
        {"\xff\xfe[Defaults]\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        test::TemporaryFolder root;
        UserDefaults defaults(root / "defaults.ini");
        // Written after the object is constructed, so the value must come from a read made later
        // than the constructor.
        test::writeFile(defaults.file(), c.contents);
        EXPECT_EQ(defaults.boolValue(kFlag), c.expected);
        // A file that cannot be read as a key file is replaced by one that can.
        defaults.setBool(kFlag, true);
        EXPECT_TRUE(defaults.boolValue(kFlag));
    }
}

TEST(UserDefaults, AFileThatCannotBeWrittenThrowsAndReadsFalse) {
    test::TemporaryFolder root;
    UserDefaults defaults(root / "defaults.ini");
    // A non-empty folder at the file's own path blocks the write even for root, which permission
    // bits would not.
    fs::create_directories(defaults.file() / "occupied");
    EXPECT_FALSE(defaults.boolValue(kFlag));
    EXPECT_THROW(defaults.setBool(kFlag, true), FileError);
}

TEST(UserDefaults, TheStandardFileFollowsXdgConfigHome) {
    struct Case {
        std::optional<std::string> configHome;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/c", "/c/com.vell.app/defaults.ini"},
        {std::nullopt, "/h/.config/com.vell.app/defaults.ini"},
        {"", "/h/.config/com.vell.app/defaults.ini"},
        {"relative", "/h/.config/com.vell.app/defaults.ini"},
    };
    for (const Case& c : cases) {
        // A relative XDG_CONFIG_HOME counts as unset, so "relative" gives /h/.config just as the
        // empty and missing values do.
        const test::ScopedEnvironment environment({{"HOME", "/h"}, {"XDG_CONFIG_HOME", c.configHome}});
        EXPECT_EQ(UserDefaults::standardFile(), fs::path(c.expected)) << c.configHome.value_or("(unset)");
    }
}

} // namespace
} // namespace vell
