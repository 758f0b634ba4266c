/*
 * Runs the model installer against a local HTTPS server that answers under several host names. The
 * fixture publishes bytes on that server, pins their size and digest, and picks a route that
 * decides how the server behaves; install() then runs the real download and records progress and
 * contacted hosts. The tests check which error comes back, what is left in the destination, and
 * that the temporary folder ends up empty. They also cover redirects, cancellation, timeouts,
 * certificates and the rule for approved hosts.
 */
#include "Models/PinnedSpeechDownload.hpp"

#include "Base/CancellationError.hpp"
#include "ModelHubTestServer.hpp"
#include "ModelTestSupport.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Base/ModelHubConfiguration.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/SpeechDownloadProgress.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vell {
namespace {

namespace fs = std::filesystem;

constexpr ModelHubConfiguration speechHub = ModelHubConfiguration::builtIn();
// The strings below are built from this one, so it has to stay above them: globals in one file are
// initialised from top to bottom.
const std::string kHub(speechHub.hubHost);
const std::string kShort(speechHub.shortHost);
const std::string kSubdomain = "cdn." + kHub;
const std::string kForeign = "models.example.org";

// Returns the case of the error that `action` must throw and, on request, its path. Other
// exception types pass through and fail the test.
PinnedModelErrorCase pinnedErrorOf(const std::function<void()>& action, std::string* path = nullptr) {
    try {
        action();
    } catch (const PinnedModelError& error) {
        if (path) *path = error.path();
        return error.errorCase();
    }
    ADD_FAILURE() << "no PinnedModelError thrown";
    // The failure is already recorded, so the test fails even if this default value equals the
    // expected case.
    return {};
}

// Each test gets its own server, folders and configuration. A test may change `configuration`
// before calling install(), which passes it on with every call.
class PinnedSpeechDownloadTest : public ::testing::Test {
  protected:
    // Declared first because the paths below are built from it while the members are initialised.
    test::TemporaryFolder folder;
    fs::path served = folder / "served";
    fs::path temporary = folder / "tmp";
    // Not created in SetUp, so the installer has to create both levels itself.
    fs::path destination = folder / "staging" / "model";
    std::unique_ptr<test::ModelHubTestServer> server;
    SpeechDownloadConfiguration configuration;
    // Filled by the callbacks in install() and not cleared between calls; a test that installs
    // repeatedly and looks at one run has to clear them itself.
    std::vector<double> fractions;
    std::vector<std::string> hosts;

    void SetUp() override {
        // Talk to the loopback server directly, whatever proxy the machine uses.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        fs::create_directories(served);
        // The certificate names the hub, its short host, one subdomain and a foreign host;
        // every one of them resolves to the loopback server.
        server = std::make_unique<test::ModelHubTestServer>(served, folder / "certificates",
                                                            std::vector{kHub, kShort, kSubdomain, kForeign});
        // Entries have the form host:port:address. The "mirror." name resolves too but is missing
        // from the certificate, which lets a test reach the server and fail on the name alone.
        for (const auto& host : {kHub, kShort, kSubdomain, kForeign, "mirror." + kHub})
            configuration.resolveEntries.push_back(host + ":" + std::to_string(server->port()) +
                                                   ":127.0.0.1");
        configuration.certificateAuthorityFile = server->certificateAuthority();
        // A failed assertion here also keeps the test body from running.
        ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
        configuration.temporaryFolder = temporary;
    }

    // The route comes first in the path and selects the server's behaviour, such as "status/404"
    // or "stall"; the rest names the served file.
    std::string url(const std::string& route, const std::string& relative,
                    const std::string& host = kHub) const {
        return "https://" + host + ":" + std::to_string(server->port()) + "/" + route + "/" + relative;
    }

    // Publishes `bytes` under `relative` and pins it, fetched through `route`.
    PinnedModelFile publish(const std::string& relative, const std::string& bytes,
                            const std::string& route = "files", const std::string& host = kHub) {
        // The pin always describes the true bytes. When a test then fails on another route, the
        // cause is how the server delivered them.
        test::writeFile(served / relative, bytes);
        return PinnedModelFile{relative, static_cast<std::int64_t>(bytes.size()), test::sha256Hex(bytes),
                               url(route, relative, host)};
    }

    // Without a base address, every entry needs a download address of its own.
    fs::path install(const std::vector<PinnedModelFile>& files,
                     const std::optional<std::string>& baseURL = {}, std::stop_token token = {}) {
        return PinnedSpeechDownload::install(
            files, baseURL, destination, [this](double fraction) { fractions.push_back(fraction); },
            [this](const std::string& host) { hosts.push_back(host); }, token, configuration);
    }

    // Throws if the folder is gone, so a true result also means that the folder itself was kept.
    bool temporaryFolderIsEmpty() const { return fs::is_empty(temporary); }
};

TEST_F(PinnedSpeechDownloadTest, InstallsACatalogInOrderAndVerifiesEveryFile) {
    const std::string weights = test::generatedBytes(1'048'576 + 17, 11);
    const std::string vocabulary = test::generatedBytes(70'000, 12);
    // Stored below "base" because the installer appends the entry's path to the base address,
    // which here ends in "files/base".
    test::writeFile(served / "base" / "Encoder.mlmodelc" / "weights" / "weight.bin", weights);
    std::vector<PinnedModelFile> files{
        // From the base address.
        {"Encoder.mlmodelc/weights/weight.bin", static_cast<std::int64_t>(weights.size()),
         test::sha256Hex(weights)},
        publish("config.json", "{}\n", "files", kShort),
        publish("empty.bin", ""),
        // Exactly the pinned size without an announced length passes.
        publish("vocab.json", vocabulary, "nolength"),
    };
    EXPECT_EQ(install(files, url("files", "base")), destination);

    for (const auto& file : files)
        EXPECT_NO_THROW(file.verify(destination)) << file.path;
    EXPECT_EQ(test::readFile(destination / "config.json"), "{}\n");
    // One host per file in catalog order, including the empty file.
    EXPECT_EQ(hosts, (std::vector<std::string>{kHub, kShort, kHub, kHub}));
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GE(fractions.front(), 0.0);
    // The installer never reports 1.0: progress ends at 0.99 even when every file is in place.
    EXPECT_LE(*std::max_element(fractions.begin(), fractions.end()), 0.99);
    EXPECT_DOUBLE_EQ(fractions.back(), 0.99);
    EXPECT_TRUE(temporaryFolderIsEmpty());
    // The `struct` keyword is needed because the function stat() hides the type of the same name.
    struct stat item {};
    ASSERT_EQ(::stat((destination / "vocab.json").c_str(), &item), 0);
    // Masks the group and other permissions: 0600 gives 0, while 0644 would give 044.
    EXPECT_EQ(item.st_mode & 077, 0u) << "model files stay private";
}

TEST_F(PinnedSpeechDownloadTest, FollowsRedirectsOnlyToHttpsOnTheHub) {
    const PinnedModelFile target = publish("model.bin", test::generatedBytes(4096, 3));
    PinnedModelFile redirected = target;
    // Scheme, host and path of the redirect target are spelled out in the route itself.
    redirected.downloadURL = url("redirect/https/" + kSubdomain + "/files", "model.bin");
    install({redirected});
    // The first request goes to the hub, yet only the host that finally served the file is
    // reported.
    EXPECT_EQ(hosts, std::vector<std::string>{kSubdomain});
    EXPECT_NO_THROW(target.verify(destination));

    // Each route breaks one rule: the first keeps the approved host but drops to http, the second
    // keeps https but leaves the hub.
    for (const std::string& route :
         {"redirect/http/" + kHub + "/files", "redirect/https/" + kForeign + "/files"}) {
        SCOPED_TRACE(route);
        // The file from the successful install would otherwise still be there and defeat the check
        // below.
        fs::remove_all(destination);
        PinnedModelFile refused = target;
        refused.downloadURL = url(route, "model.bin");
        EXPECT_EQ(pinnedErrorOf([&] { install({refused}); }), PinnedModelErrorCase::invalidResponse);
        EXPECT_FALSE(fs::exists(destination / "model.bin"));
        EXPECT_TRUE(temporaryFolderIsEmpty());
    }
    // The foreign host itself is served fine, so only the host check refused it.
    fs::remove_all(destination);
    // The host rule applies to the first address as well, not just to redirects.
    PinnedModelFile direct = target;
    direct.downloadURL = url("files", "model.bin", kForeign);
    EXPECT_EQ(pinnedErrorOf([&] { install({direct}); }), PinnedModelErrorCase::invalidResponse);
}

TEST_F(PinnedSpeechDownloadTest, AcceptsOnlyStatus200) {
    const PinnedModelFile file = publish("model.bin", test::generatedBytes(2048, 4));
    // 206 and 304 are not HTTP errors, so refusing only codes from 400 upwards would let them
    // through.
    for (const std::string route : {"status/206", "status/304", "status/404"}) {
        SCOPED_TRACE(route);
        PinnedModelFile other = file;
        other.downloadURL = url(route, "model.bin");
        EXPECT_EQ(pinnedErrorOf([&] { install({other}); }), PinnedModelErrorCase::invalidResponse);
        EXPECT_FALSE(fs::exists(destination / "model.bin"));
        EXPECT_TRUE(temporaryFolderIsEmpty());
    }
}

TEST_F(PinnedSpeechDownloadTest, StopsTransfersThatExceedThePinnedSize) {
    const std::string bytes = test::generatedBytes(300'000, 5);
    for (const std::string route : {"overannounce", "nolength-extra"}) {
        SCOPED_TRACE(route);
        // The pinned size is the true 300,000 bytes, so the route alone makes the transfer too
        // large.
        const PinnedModelFile file = publish("model.bin", bytes, route);
        // install() appends, so values from the previous route would mix with this one.
        fractions.clear();
        // A separate case from invalidFile: the transfer is given up for its size, not for a
        // digest mismatch afterwards.
        EXPECT_EQ(pinnedErrorOf([&] { install({file}); }), PinnedModelErrorCase::transferTooLarge);
        EXPECT_FALSE(fs::exists(destination / "model.bin"));
        EXPECT_TRUE(temporaryFolderIsEmpty());
        for (double fraction : fractions)
            EXPECT_LE(fraction, 0.99);
    }
}

TEST_F(PinnedSpeechDownloadTest, CancellingDuringTheThirdFileKeepsTheFirstTwoAndNoTemporaryFile) {
    const std::vector<PinnedModelFile> files{
        publish("one.bin", test::generatedBytes(100'000, 1)),
        publish("two.bin", test::generatedBytes(200'000, 2)),
        publish("three.bin", test::generatedBytes(2'000'000, 3), "stall"),
    };
    // The first two files hold 300,000 of 2,300,000 bytes, about 0.1304. Progress beyond that
    // shows that the third file has begun to arrive; the tiny margin below absorbs rounding.
    const double firstTwo = 300'000.0 / 2'300'000.0;
    std::stop_source stop;
    auto cancelInThird = [&](double fraction) {
        fractions.push_back(fraction);
        // The stop is requested from within the progress callback, so the installer has to notice
        // it while a transfer is running. Further requests have no effect.
        if (fraction > firstTwo + 1e-9) stop.request_stop();
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(PinnedSpeechDownload::install(
                     files, std::nullopt, destination, cancelInThird, [](const std::string&) {},
                     stop.get_token(), configuration),
                 CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60))
        << "did not wait for the stall";
    // Finished files survive a cancellation and still verify; only the unfinished one leaves no
    // trace.
    EXPECT_NO_THROW(files[0].verify(destination));
    EXPECT_NO_THROW(files[1].verify(destination));
    EXPECT_FALSE(fs::exists(destination / "three.bin"));
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(PinnedSpeechDownloadTest, RefusesBadSourcesBeforeConnecting) {
    const PinnedModelFile good = publish("model.bin", "bytes");
    PinnedModelFile plain = good;
    plain.downloadURL = "http://" + kHub + ":" + std::to_string(server->port()) + "/files/model.bin";
    // Has neither its own address nor a base address to fall back on.
    PinnedModelFile noAddress = good;
    noAddress.downloadURL.reset();
    // Begins with the hub's name but belongs to another domain, so the end of the host name has to
    // decide.
    PinnedModelFile lookalike = good;
    lookalike.downloadURL = "https://" + kHub + ".evil.example/files/model.bin";
    // Text before "@" is user information; the host of this address is the foreign one.
    PinnedModelFile userInfo = good;
    userInfo.downloadURL = "https://" + kHub + "@" + kForeign + "/files/model.bin";
    // An empty file is fine within a larger catalog, but a catalog holding nothing else is
    // refused, just like an empty list.
    PinnedModelFile emptyFile = publish("empty.bin", "");
    for (const auto& files : std::vector<std::vector<PinnedModelFile>>{
             {plain}, {noAddress}, {lookalike}, {userInfo}, {}, {emptyFile}}) {
        EXPECT_EQ(pinnedErrorOf([&] { install(files); }), PinnedModelErrorCase::invalidResponse);
    }
    // No host was ever reported for the six refused catalogs.
    EXPECT_TRUE(hosts.empty());
}

TEST_F(PinnedSpeechDownloadTest, APathLeavingTheModelFolderIsFetchedButNeverPlaced) {
    PinnedModelFile escaping = publish("x", "payload");
    // Changed only after publishing, so the address still points at a real file. The download
    // succeeds and only the placement can fail.
    escaping.path = "../x";
    std::string path;
    EXPECT_EQ(pinnedErrorOf([&] { install({escaping}); }, &path), PinnedModelErrorCase::invalidFile);
    EXPECT_EQ(path, "../x");
    // This is where "../x" would have landed, right beside the model folder.
    EXPECT_FALSE(fs::exists(destination.parent_path() / "x"));
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(PinnedSpeechDownloadTest, NeverReplacesAnExistingItemAndKeepsAFileThatFailsVerification) {
    const PinnedModelFile file = publish("config.json", "{}\n");
    test::writeFile(destination / "config.json", "mine");
    try {
        install({file});
        FAIL() << "replaced an existing file";
    } catch (const fs::filesystem_error& error) {
        // The file system's error, not a PinnedModelError: an occupied destination says nothing
        // about the downloaded bytes.
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    EXPECT_EQ(test::readFile(destination / "config.json"), "mine");
    EXPECT_TRUE(temporaryFolderIsEmpty());

    fs::remove_all(destination);
    // This route delivers bytes that pass the size and status checks but fail verification.
    const PinnedModelFile damaged = publish("weights.bin", test::generatedBytes(5000, 9), "wrong");
    std::string path;
    EXPECT_EQ(pinnedErrorOf([&] { install({damaged}); }, &path), PinnedModelErrorCase::invalidFile);
    EXPECT_EQ(path, "weights.bin");
    // The file stays after the failed check, so its presence in the destination does not prove
    // that it was verified.
    EXPECT_TRUE(fs::exists(destination / "weights.bin"));
}

TEST_F(PinnedSpeechDownloadTest, CertificatesAndHostNamesAreAlwaysVerified) {
    const PinnedModelFile file = publish("model.bin", "bytes");
    // Without the test authority the system's trust store refuses the server.
    SpeechDownloadConfiguration systemTrust = configuration;
    // The rest of the configuration is unchanged, so the missing authority is the only reason for
    // the refusal.
    systemTrust.certificateAuthorityFile.reset();
    try {
        PinnedSpeechDownload::install({file}, std::nullopt, destination, {}, {}, {}, systemTrust);
        ADD_FAILURE() << "installed";
    } catch (const DownloadTransportError& error) {
        // The complete sentence is compared, so rewording the message means changing this test
        // too.
        EXPECT_EQ(error.cause(), "What happened: the download server's identity could not be verified, so "
                                 "Quendle did not trust the connection.")
            << error.what();
    }
    // An approved host that the certificate does not name.
    PinnedModelFile unnamed = file;
    // As a subdomain of the hub it passes the host rule, so the failure has to come from the
    // connection and is a transport error, not invalidResponse.
    unnamed.downloadURL = url("files", "model.bin", "mirror." + kHub);
    EXPECT_THROW(install({unnamed}), DownloadTransportError);
    EXPECT_FALSE(fs::exists(destination / "model.bin"));
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(PinnedSpeechDownloadTest, ASilentServerTimesOut) {
    // Keeps the wait short; the server stops sending partway, and only this limit ends the
    // transfer.
    configuration.requestTimeout = std::chrono::seconds(2);
    const PinnedModelFile file = publish("model.bin", test::generatedBytes(100'000, 6), "stall");
    try {
        install({file});
        FAIL();
    } catch (const DownloadTransportError& error) {
        EXPECT_TRUE(error.isTimeout()) << error.what();
        EXPECT_EQ(error.cause(), "What happened: the download server stopped answering in time.");
    }
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(PinnedSpeechDownloadTest, TheDefaultTemporaryFolderIsPrivateToTheUser) {
    const test::TemporaryFolder cache;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    // Without an explicit folder the installer picks one below XDG_CACHE_HOME, which now points
    // into the test's own folder.
    configuration.temporaryFolder.reset();
    install({publish("model.bin", "bytes")});
    const fs::path downloads = cache / "com.vell.app" / "model-downloads";
    struct stat item {};
    // lstat() does not follow links, so the mode read is that of the entry itself.
    ASSERT_EQ(::lstat(downloads.c_str(), &item), 0);
    // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(item.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(downloads));

    // A link in place of the folder is refused.
    fs::remove_all(cache / "com.vell.app");
    fs::create_directories(cache / "com.vell.app");
    // The link leads to an existing writable folder, so a lack of access cannot explain the
    // refusal.
    fs::create_directory_symlink(folder.path(), downloads);
    // Needed for a meaningful result: the "model.bin" installed above would raise a
    // filesystem_error of its own and satisfy the check below for the wrong reason.
    fs::remove_all(destination);
    EXPECT_THROW(install({publish("model.bin", "bytes")}), fs::filesystem_error);
    ::unsetenv("XDG_CACHE_HOME");
}

TEST(SpeechDownloadProgress, ApprovesOnlyTheHubAndItsSubdomains) {
    // Case is ignored, and a subdomain needs a dot before the hub's name: "a.b." plus the host
    // passes, "evil" plus the host does not. A host that only starts with the hub's name fails,
    // and an absent or empty host is never approved. A bare leading dot still counts as a match.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {kHub, true},          {kShort, true},    {"CDN-LFS." + kHub, true}, {"a.b." + kShort, true},
        {std::nullopt, false}, {"", false},       {"evil" + kHub, false},    {kHub + ".evil.example", false},
        {"." + kHub, true},    {kForeign, false},
    };
    for (const auto& [host, approved] : cases) {
        SCOPED_TRACE(host.value_or("<absent>"));
        EXPECT_EQ(SpeechDownloadProgress::isApprovedModelHost(host), approved);
    }
}

} // namespace
} // namespace vell
