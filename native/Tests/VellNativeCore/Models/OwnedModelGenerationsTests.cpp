#include "Models/OwnedModelGenerations.hpp"

#include "ModelTestSupport.hpp"
#include "Models/ModelInstallationTransaction.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Time = OwnedModelGenerations::Time;

constexpr const char* A = "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";
constexpr const char* B = "11111111-2222-3333-4444-555555555555";
constexpr const char* C = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
constexpr const char* D = "DDDDDDDD-0000-0000-0000-000000000001";
constexpr const char* G = "9F8E7D6C-5B4A-3928-1706-F5E4D3C2B1A0";
constexpr const char* S = "01234567-89AB-CDEF-0123-456789ABCDEF";
constexpr const char* T = "FEDCBA98-7654-3210-FEDC-BA9876543210";

std::set<std::string> generationNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

std::errc generationErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const fs::filesystem_error& error) {
        return static_cast<std::errc>(error.code().value());
    }
    ADD_FAILURE() << "no filesystem_error thrown";
    return {};
}

class OwnedModelGenerationsTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    ModelAssetAccess access;
    fs::path root = folder / "models";
    // Whole seconds, so that ages set with utimensat are exact.
    Time now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());

    fs::path makeFolder(const std::string& name, std::chrono::seconds age = std::chrono::seconds(0)) {
        const fs::path path = root / name;
        test::writeFile(path / "weights.bin", "w");
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return path;
    }
    static std::string staging(const std::string& generation, const std::string& session) {
        return ".whisper-small-" + generation + "-install-" + session;
    }
};

TEST_F(OwnedModelGenerationsTest, CollectRemovesOnlyTheProfilesOtherGenerations) {
    const fs::path retained = makeFolder(std::string("whisper-small-") + A);
    makeFolder(std::string("whisper-small-") + B);
    makeFolder(std::string("whisper-small-") + C); // lower-case UUID text parses too
    makeFolder("whisper-small-old");
    makeFolder(std::string("whisper-large-v3-turbo-") + C);
    test::writeFile(root / "whisper-small.json", "{}");
    test::writeFile(root / (std::string("whisper-small-") + D), "a plain file");
    fs::create_directories(folder / "target");
    test::writeFile(folder / "target" / "keep.bin", "k");
    fs::create_directory_symlink(folder / "target", root / (std::string("whisper-small-") + T));

    OwnedModelGenerations::collect(root, "whisper-small",
                                   root / "." / (std::string("whisper-small-") + A + "/"), access, now);
    EXPECT_EQ(generationNamesIn(root),
              (std::set<std::string>{retained.filename(), "whisper-small-old",
                                     std::string("whisper-large-v3-turbo-") + C, "whisper-small.json",
                                     std::string("whisper-small-") + D, std::string("whisper-small-") + T}));
    EXPECT_TRUE(fs::exists(folder / "target" / "keep.bin")) << "a link's target is never touched";
}

TEST_F(OwnedModelGenerationsTest, CollectRemovesStagingFoldersOnlyWhenOlderThanOneDay) {
    using std::chrono::seconds;
    makeFolder(staging(G, S), seconds(86'401));
    makeFolder(staging(A, S), seconds(86'400));
    makeFolder(staging(G, S) + "-install-" + T, seconds(90'000));
    makeFolder(staging(G, "x"), seconds(90'000));
    makeFolder(std::string(".whisper-large-v3-turbo-") + G + "-install-" + S, seconds(90'000));

    OwnedModelGenerations::collect(root, "whisper-small", std::nullopt, access, now);
    EXPECT_EQ(generationNamesIn(root),
              (std::set<std::string>{staging(A, S), staging(G, S) + "-install-" + T, staging(G, "x"),
                                     std::string(".whisper-large-v3-turbo-") + G + "-install-" + S}));
}

TEST_F(OwnedModelGenerationsTest, CollectSkipsWhatIsLeasedAndStillRemovesTheRest) {
    using std::chrono::seconds;
    const fs::path inUse = makeFolder(std::string("whisper-small-") + B);
    makeFolder(std::string("whisper-small-") + C);
    makeFolder(staging(G, S), seconds(100'000)); // its installation is still running
    makeFolder(staging(D, S), seconds(100'000));
    const auto dictation = access.acquire(inUse / "weights.bin", false);
    const auto installation = access.acquire(root / (std::string("whisper-small-") + G), true);

    OwnedModelGenerations::collect(root, "whisper-small", std::nullopt, access, now);
    EXPECT_EQ(generationNamesIn(root), (std::set<std::string>{inUse.filename(), staging(G, S)}));
    EXPECT_NE(access.acquire(root / "other", true), nullptr) << "collect holds no lease afterwards";
}

TEST_F(OwnedModelGenerationsTest, AStaleStagingFolderOfALiveTransactionSurvives) {
    ModelInstallationTransaction transaction(root / (std::string("whisper-small-") + G), access);
    const auto old =
        std::chrono::duration_cast<std::chrono::seconds>((now - std::chrono::hours(48)).time_since_epoch());
    const timespec times[2] = {{old.count(), 0}, {old.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, transaction.staging().c_str(), times, 0), 0);
    OwnedModelGenerations::collect(root, "whisper-small", std::nullopt, access, now);
    EXPECT_TRUE(fs::exists(transaction.staging()));
}

TEST_F(OwnedModelGenerationsTest, BadProfilesFailBeforeAnythingIsRemovedAndAMissingRootIsEmpty) {
    makeFolder(std::string("whisper-small-") + B);
    for (const std::string profile : {"", "a/b", "..", "whisper..small", "/"}) {
        SCOPED_TRACE(profile);
        EXPECT_EQ(generationErrorOf([&] { OwnedModelGenerations::collect(root, profile, std::nullopt, access, now); }),
                  std::errc::invalid_argument);
    }
    EXPECT_EQ(generationNamesIn(root).size(), 1u);
    EXPECT_NO_THROW(
        OwnedModelGenerations::collect(folder / "missing", "whisper-small", std::nullopt, access, now));
    EXPECT_NO_THROW(OwnedModelGenerations::remove(folder / "missing", "whisper-small",
                                                  folder / "missing" / "whisper-small.json", access));
}

TEST_F(OwnedModelGenerationsTest, RemoveUninstallsReceiptGenerationsAndStagingOfAnyAge) {
    makeFolder(std::string("whisper-small-") + A);
    makeFolder(std::string("whisper-small-") + B);
    makeFolder(staging(G, S)); // fresh
    makeFolder(std::string("whisper-large-v3-turbo-") + C);
    makeFolder("whisper-small-old");
    test::writeFile(root / "whisper-small.json", "{}");
    test::writeFile(root / "whisper-large-v3-turbo.json", "{}");

    OwnedModelGenerations::remove(root, "whisper-small", root / "whisper-small.json", access);
    EXPECT_EQ(generationNamesIn(root), (std::set<std::string>{std::string("whisper-large-v3-turbo-") + C,
                                                    "whisper-small-old", "whisper-large-v3-turbo.json"}));
    EXPECT_NE(access.acquire(root, true), nullptr);
}

TEST_F(OwnedModelGenerationsTest, RemoveTouchesNothingForAForeignReceiptOrWhileAnythingInsideIsLeased) {
    makeFolder(std::string("whisper-small-") + A);
    test::writeFile(root / "whisper-small.json", "{}");
    test::writeFile(folder / "elsewhere" / "whisper-small.json", "{}");
    const auto before = generationNamesIn(root);

    EXPECT_EQ(generationErrorOf([&] {
                  OwnedModelGenerations::remove(root, "whisper-small", root / "whisper-large-v3-turbo.json",
                                                access);
              }),
              std::errc::invalid_argument);
    EXPECT_EQ(generationErrorOf([&] {
                  OwnedModelGenerations::remove(root, "whisper-small",
                                                folder / "elsewhere" / "whisper-small.json", access);
              }),
              std::errc::invalid_argument);
    {
        const auto worker = access.acquire(root / (std::string("whisper-large-v3-turbo-") + C), false);
        EXPECT_THROW(
            OwnedModelGenerations::remove(root, "whisper-small", root / "whisper-small.json", access),
            ModelAssetAccess::Failure);
    }
    EXPECT_EQ(generationNamesIn(root), before);
    EXPECT_TRUE(fs::exists(folder / "elsewhere" / "whisper-small.json"));
}

} // namespace
} // namespace vell
