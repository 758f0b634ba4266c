#include "LegalTestSupport.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Legal/VellLegalStore.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using Event = VellLegalRecord::Event;

const std::string kProbe = std::string(VELL_TEST_BIN_DIR) + "/VellLegalProbe";

// Reads from `fd` until `done` says the text is complete, end of file, or the uptime deadline.
std::string readFrom(int fd, double deadline, const std::function<bool(const std::string&)>& done) {
    std::string text;
    while (!done(text)) {
        const double left = deadline - uptimeNow();
        if (left <= 0) break;
        pollfd item{fd, POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buffer[4096];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

std::string readLine(int fd, double deadline) {
    return readFrom(fd, deadline,
                    [](const std::string& text) { return text.find('\n') != std::string::npos; });
}

std::string readToEnd(int fd, double deadline) {
    return readFrom(fd, deadline, [](const std::string&) { return false; });
}

TEST(VellLegalTwoProcessTest, AReaderInAnotherProcessNeverSeesAPartialLog) {
    test::LegalFixture fixture;
    const VellLegalStore store = fixture.store();

    ChildProcess::Options options;
    options.executable = kProbe;
    options.arguments = {"read-records", fixture.resources().string(), fixture.directory().string()};
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    ChildProcess reader(std::move(options));
    ASSERT_EQ(readLine(reader.standardOutput(), uptimeNow() + 60), "ready\n");

    constexpr int kRecords = 500;
    for (int i = 0; i < kRecords; ++i) {
        const Event event = i % 2 == 0 ? Event::termsAccepted : Event::privacyAcknowledged;
        store.record({{event, {i % 2 == 0 ? "vell-terms" : "vell-privacy"}}}, "Agree", "1.0", std::nullopt,
                     std::nullopt, 1000.0 + i);
        ASSERT_TRUE(reader.isRunning()) << readToEnd(reader.standardOutput(), uptimeNow() + 10);
    }
    reader.takeStandardInput().reset();

    const std::string report = readToEnd(reader.standardOutput(), uptimeNow() + 120);
    const auto ended = reader.waitForExit(uptimeNow() + 60);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, (ChildProcess::Termination{ChildProcess::Termination::Reason::exit, 0})) << report;
    long reads = 0;
    std::size_t last = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "reads=%ld final=%zu", &reads, &last), 2) << report;
    EXPECT_GT(reads, 0);
    EXPECT_EQ(last, static_cast<std::size_t>(kRecords));
    EXPECT_EQ(store.records().size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(test::modeOf(fixture.recordsFile()), 0600u);
}

// The probe, copied into an application folder of its own and started through a link from
// elsewhere, finds that folder's bin and share from its own location, and the same data folder as
// this process from the environment it inherits: a worker sees what the application recorded.
TEST(VellLegalBundledStoreTest, EveryProcessResolvesTheSameFoldersFromItsLocationAndEnvironment) {
    test::LegalFixture fixture;
    test::TemporaryFolder root;
    const fs::path resolvedRoot = fs::canonical(root.path());
    const fs::path bin = resolvedRoot / "Quendle" / "bin";
    fs::create_directories(bin);
    fs::create_directories(resolvedRoot / "Quendle" / "share");
    fs::copy_file(kProbe, bin / "VellLegalProbe");
    fs::copy(fixture.resources(), resolvedRoot / "Quendle" / "share" / "Legal", fs::copy_options::recursive);
    fs::create_directories(resolvedRoot / "elsewhere");
    fs::create_symlink(bin / "VellLegalProbe", resolvedRoot / "elsewhere" / "probe-link");

    const fs::path home = resolvedRoot / "home";
    const test::ScopedEnvironment homeVariable("HOME", home.string());
    const test::ScopedEnvironment dataHome("XDG_DATA_HOME", (resolvedRoot / "data").string());
    const fs::path legal = resolvedRoot / "data" / "com.vell.app" / "native" / "legal";
    EXPECT_EQ(VellLegalStore::bundled().directory(), legal);

    auto runProbe = [&] {
        ChildProcess::Options options;
        options.executable = (resolvedRoot / "elsewhere" / "probe-link").string();
        options.arguments = {"folders"};
        options.pipeStandardOutput = true;
        ChildProcess probe(std::move(options));
        const std::string output = readToEnd(probe.standardOutput(), uptimeNow() + 60);
        EXPECT_TRUE(probe.waitForExit(uptimeNow() + 60).has_value());
        return output;
    };
    auto expected = [&](bool accepted) {
        return "bin=" + bin.string() + "\nshare=" + (resolvedRoot / "Quendle" / "share").string() +
               "\nsibling=" + (bin / "VellNativeEnhancementWorker").string() +
               "\nresources=" + (resolvedRoot / "Quendle" / "share" / "Legal").string() +
               "\ndirectory=" + legal.string() + "\ncleanupAccepted=" + (accepted ? "true" : "false") + "\n";
    };
    EXPECT_EQ(runProbe(), expected(false));

    // The application's side: its own store over the same two folders.
    const VellLegalStore application(resolvedRoot / "Quendle" / "share" / "Legal",
                                     VellLegalStore::bundled().directory());
    application.record(
        {{VellLegalRecord::Event::cleanupAccepted, {"gemma-terms", "gemma-prohibited-use", "vell-cleanup"}}},
        "Agree & Download", "1.0", std::nullopt, std::nullopt, 1000);
    for (const fs::path& folder :
         {resolvedRoot / "data" / "com.vell.app", resolvedRoot / "data" / "com.vell.app" / "native", legal})
        EXPECT_EQ(test::modeOf(folder), 0700u) << folder;
    EXPECT_EQ(test::modeOf(legal / "records.json"), 0600u);
    EXPECT_EQ(runProbe(), expected(true));
}

TEST(VellLegalBundledStoreTest, WithoutADataHomeTheRecordsGoUnderTheHomeFolder) {
    test::TemporaryFolder home;
    const test::ScopedEnvironment homeVariable("HOME", home.path().string());
    const test::ScopedEnvironment dataHome("XDG_DATA_HOME", std::nullopt);
    const VellLegalStore store = VellLegalStore::bundled();
    EXPECT_EQ(store.directory(), home / ".local" / "share" / "com.vell.app" / "native" / "legal");
    // This test program lives outside any application folder: its share has no Legal folder.
    EXPECT_EQ(store.resources(), ApplicationFolder::shareDirectory() / "Legal");
    EXPECT_EQ(store.records().size(), 0u);
    EXPECT_FALSE(store.onboardingAccepted());
    EXPECT_FALSE(fs::exists(home / ".local")); // asking creates nothing
}

} // namespace
} // namespace vell
