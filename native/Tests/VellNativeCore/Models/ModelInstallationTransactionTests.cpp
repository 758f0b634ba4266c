#include "Models/ModelInstallationTransaction.hpp"

#include "ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>

namespace vell {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool leaseRefused(const ModelAssetAccess& access, const fs::path& path) {
    try {
        access.acquire(path, true);
        return false;
    } catch (const ModelAssetAccess::Failure&) {
        return true;
    }
}

std::errc errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const fs::filesystem_error& error) {
        return static_cast<std::errc>(error.code().value());
    }
    ADD_FAILURE() << "no filesystem_error thrown";
    return {};
}

class ModelInstallationTransactionTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    ModelAssetAccess access;
    fs::path models = folder / "models";
    fs::path destination = models / "parakeet";

    // Commits, or skips the test when this file system cannot exchange two entries.
    void commitExchanging(ModelInstallationTransaction& transaction,
                          const std::optional<fs::path>& contents = std::nullopt) {
        try {
            transaction.commit(contents);
        } catch (const fs::filesystem_error& error) {
            if (error.code() == std::errc::invalid_argument ||
                error.code() == std::errc::function_not_supported)
                GTEST_SKIP() << "this file system refuses RENAME_EXCHANGE: " << error.what();
            throw;
        }
    }
};

TEST_F(ModelInstallationTransactionTest, OpensAPrivateStagingFolderBesideTheLeasedDestination) {
    {
        ModelInstallationTransaction transaction(destination, access);
        EXPECT_EQ(transaction.staging().parent_path(), models);
        const std::string name = transaction.staging().filename();
        ASSERT_EQ(name.rfind(".parakeet-install-", 0), 0u) << name;
        const std::string uuid = name.substr(std::string(".parakeet-install-").size());
        ASSERT_EQ(uuid.size(), 36u) << name;
        for (std::size_t i = 0; i < uuid.size(); ++i) {
            const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            EXPECT_TRUE(hyphen ? uuid[i] == '-'
                               : std::isxdigit(static_cast<unsigned char>(uuid[i])) && !std::islower(uuid[i]))
                << name;
        }
        struct stat item {};
        ASSERT_EQ(::lstat(transaction.staging().c_str(), &item), 0);
        EXPECT_TRUE(S_ISDIR(item.st_mode));
        EXPECT_EQ(item.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::is_empty(transaction.staging()));
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_TRUE(leaseRefused(access, destination));
        EXPECT_FALSE(transaction.committed());
    }
    EXPECT_TRUE(namesIn(models).empty()) << "an uncommitted transaction leaves nothing behind";
    EXPECT_FALSE(leaseRefused(access, destination));
}

TEST_F(ModelInstallationTransactionTest, ALeaseOnTheDestinationRefusesTheTransactionBeforeAnythingIsCreated) {
    fs::create_directories(destination);
    const auto dictation = access.acquire(destination, false);
    EXPECT_THROW(ModelInstallationTransaction(destination, access), ModelAssetAccess::Failure);
    EXPECT_EQ(namesIn(models), std::vector<std::string>{"parakeet"});

    // The parent cannot be created: the file system's error, and the lease is given back.
    test::writeFile(folder / "plain", "x");
    EXPECT_EQ(errorOf([&] { ModelInstallationTransaction(folder / "plain" / "sub" / "model", access); }),
              std::errc::not_a_directory);
    EXPECT_FALSE(leaseRefused(access, folder / "plain" / "sub" / "model"));
}

TEST_F(ModelInstallationTransactionTest, CommitExchangesWithTheExistingDestinationAtOnce) {
    test::writeFile(destination / "weights.bin", "old");
    fs::path staging;
    {
        ModelInstallationTransaction transaction(destination, access);
        staging = transaction.staging();
        test::writeFile(staging / "weights.bin", "new");
        test::writeFile(staging / "config.json", "{}");
        commitExchanging(transaction);
        if (IsSkipped()) return;
        EXPECT_TRUE(transaction.committed());
        EXPECT_EQ(test::readFile(destination / "weights.bin"), "new");
        EXPECT_EQ(test::readFile(destination / "config.json"), "{}");
        EXPECT_EQ(test::readFile(staging / "weights.bin"), "old") << "the old content waits in staging";
        EXPECT_TRUE(leaseRefused(access, destination)) << "the lease lasts until the transaction ends";
        EXPECT_EQ(errorOf([&] { transaction.commit(); }), std::errc::connection_already_in_progress);
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(namesIn(models), std::vector<std::string>{"parakeet"});
    EXPECT_FALSE(leaseRefused(access, destination));
}

TEST_F(ModelInstallationTransactionTest, CommitOfAFolderInsideStagingReplacesTheDestination) {
    test::writeFile(destination / "old.bin", "old");
    ModelInstallationTransaction transaction(destination, access);
    test::writeFile(transaction.staging() / "parakeet-tdt-0.6b-v2" / "new.bin", "new");
    commitExchanging(transaction, transaction.staging() / "parakeet-tdt-0.6b-v2");
    if (IsSkipped()) return;
    EXPECT_EQ(namesIn(destination), std::vector<std::string>{"new.bin"});
}

TEST_F(ModelInstallationTransactionTest, CommitOntoAMissingDestinationMovesTheStagingFolderItself) {
    {
        ModelInstallationTransaction transaction(destination, access);
        test::writeFile(transaction.staging() / "model.bin", "m");
        transaction.commit();
        EXPECT_FALSE(fs::exists(transaction.staging()));
        EXPECT_EQ(test::readFile(destination / "model.bin"), "m");
    }
    EXPECT_EQ(namesIn(models), std::vector<std::string>{"parakeet"});
    EXPECT_FALSE(leaseRefused(access, destination));
}

TEST_F(ModelInstallationTransactionTest, ContentOutsideStagingIsRefusedAndNothingMoves) {
    test::writeFile(destination / "old.bin", "old");
    test::writeFile(folder / "elsewhere" / "x.bin", "x");
    ModelInstallationTransaction transaction(destination, access);
    fs::create_directory_symlink(folder / "elsewhere", transaction.staging() / "link");
    for (const fs::path& outside : {folder / "elsewhere", transaction.staging() / "link",
                                    transaction.staging() / ".." / "parakeet", models}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(errorOf([&] { transaction.commit(outside); }), std::errc::invalid_argument);
    }
    EXPECT_EQ(test::readFile(destination / "old.bin"), "old");
    EXPECT_TRUE(fs::exists(folder / "elsewhere" / "x.bin"));
    EXPECT_FALSE(transaction.committed());
}

TEST_F(ModelInstallationTransactionTest, AFailedExchangeReportsItsErrnoAndLeavesBothSidesInPlace) {
    test::writeFile(destination / "old.bin", "old");
    ModelInstallationTransaction transaction(destination, access);
    test::writeFile(transaction.staging() / "new.bin", "new");
    EXPECT_EQ(errorOf([&] { transaction.commit(transaction.staging() / "not-there"); }),
              std::errc::no_such_file_or_directory);
    EXPECT_FALSE(transaction.committed());
    EXPECT_EQ(test::readFile(destination / "old.bin"), "old");
    EXPECT_EQ(test::readFile(transaction.staging() / "new.bin"), "new");
    commitExchanging(transaction); // a failed commit may be retried
    if (IsSkipped()) return;
    EXPECT_EQ(test::readFile(destination / "new.bin"), "new");
}

} // namespace
} // namespace vell
