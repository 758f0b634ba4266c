/*
 * Checks how the default data folder is worked out from the environment: an absolute XDG_DATA_HOME
 * first, then HOME, then the account's entry in the user database. Each test sets the variables
 * through a scoped guard, asks for the folder and lets the guard restore the old values. The
 * environment belongs to the whole process, so these tests must not overlap with other threads
 * that read or change it.
 */
#include "Store/VellDataDirectory.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vell {
namespace {

// Sets or clears environment variables for one test and puts the old values back after it.
class ScopedEnvironment {
  public:
    // An empty optional means the variable is removed, which differs from setting it to an empty
    // string.
    ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied before set runs, because a later setenv or unsetenv may
            // invalidate the pointer from getenv.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_)
            set(name, value);
    }

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives an empty string when the user has no entry or no folder. The result is copied, since
// getpwuid returns storage that later calls may overwrite.
std::string accountHome() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(VellDataDirectory, FollowsXdgDataHomeAndHome) {
    struct Case {
        std::optional<std::string> dataHome;
        std::optional<std::string> home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/data/share", "/home/ann", "/data/share/com.vell.app/native"},
        {"/data/share/", "/home/ann", "/data/share/com.vell.app/native"},
        {std::nullopt, "/home/ann", "/home/ann/.local/share/com.vell.app/native"},
        // An empty or relative XDG_DATA_HOME is ignored.
        {"", "/home/ann", "/home/ann/.local/share/com.vell.app/native"},
        {"relative/share", "/home/ann", "/home/ann/.local/share/com.vell.app/native"},
        {"/data with space/ü", std::nullopt, "/data with space/ü/com.vell.app/native"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so the variables are restored before the next case sets its
        // own.
        const ScopedEnvironment environment({{"XDG_DATA_HOME", c.dataHome}, {"HOME", c.home}});
        EXPECT_EQ(VellDataDirectory::defaultDirectory(), std::filesystem::path(c.expected))
            << c.dataHome.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

TEST(VellDataDirectory, WithoutHomeVariableUsesTheAccountsHome) {
    const std::string home = accountHome();
    if (home.empty() || home[0] != '/') GTEST_SKIP() << "this account has no home folder entry";
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative")}) {
        // Unset, empty and relative values of HOME must all lead to the account's folder.
        const ScopedEnvironment environment({{"XDG_DATA_HOME", std::nullopt}, {"HOME", value}});
        EXPECT_EQ(VellDataDirectory::defaultDirectory(),
                  std::filesystem::path(home) / ".local/share/com.vell.app/native");
    }
}

TEST(VellDataDirectory, ComputesWithoutTouchingTheDisk) {
    // The process id in the name keeps test processes running at the same time apart.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("vell-data-directory-" + std::to_string(getpid()));
    const ScopedEnvironment environment({{"XDG_DATA_HOME", root.string()}});
    EXPECT_EQ(VellDataDirectory::defaultDirectory(), root / "com.vell.app" / "native");
    EXPECT_FALSE(std::filesystem::exists(root));
}

} // namespace
} // namespace vell
