#include "VellNative/NativeTestSupport.hpp"

#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

namespace fs = std::filesystem;

TEST(ApplicationInfo, TheBuildWritesTheApplicationFoldersInformationFile) {
    const std::optional<ApplicationInfo> info = ApplicationInfo::read(VELL_APP_DIR);
    ASSERT_TRUE(info.has_value()) << ApplicationInfo::file(VELL_APP_DIR);
    EXPECT_EQ(info->identifier, "com.vell.app");
    ASSERT_TRUE(info->version.has_value());
    EXPECT_FALSE(info->version->empty());
    ASSERT_TRUE(info->build.has_value());
    EXPECT_FALSE(info->build->empty());
}

TEST(ApplicationInfo, ReadsOnlyAKeyFileWithTheApplicationGroup) {
    struct Case {
        std::optional<std::string> contents; // none: no file
        std::optional<ApplicationInfo> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"not a key file\n", std::nullopt},
        {"[Other]\nIdentifier=com.vell.app\n", std::nullopt},
        {"[Application]\nIdentifier=com.vell.app\n",
         ApplicationInfo{"com.vell.app", std::nullopt, std::nullopt}},
        {"# comment\n[Application]\nIdentifier=com.other.app\nVersion=2.1\nBuild=77\n",
         ApplicationInfo{"com.other.app", "2.1", "77"}},
        {"[Application]\nVersion=\n", ApplicationInfo{std::nullopt, "", std::nullopt}},
        {"[Application]\nUpdateFeedURL=https://updates.example/feed\nUpdatePublicKey=\n",
         ApplicationInfo{std::nullopt, std::nullopt, std::nullopt, "https://updates.example/feed", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents.value_or("(no file)"));
        test::TemporaryFolder folder;
        if (c.contents) test::writeFile(ApplicationInfo::file(folder.path()), *c.contents);
        const std::optional<ApplicationInfo> info = ApplicationInfo::read(folder.path());
        ASSERT_EQ(info.has_value(), c.expected.has_value());
        if (!info) continue;
        EXPECT_EQ(info->identifier, c.expected->identifier);
        EXPECT_EQ(info->version, c.expected->version);
        EXPECT_EQ(info->build, c.expected->build);
        EXPECT_EQ(info->updateFeedURL, c.expected->updateFeedURL);
        EXPECT_EQ(info->updatePublicKey, c.expected->updatePublicKey);
    }
}

TEST(ApplicationInfo, TheMainFolderHoldsTheRunningProgramsFolder) {
    EXPECT_EQ(ApplicationInfo::mainApplicationFolder(), fs::canonical(VELL_TEST_BIN_DIR).parent_path());
}

} // namespace
} // namespace vell
