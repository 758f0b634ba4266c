// The build-time fetch of the speech detector against a loopback model hub, with generated files
// pinned in place of the real detector's.

#include "SpeechDetectorFetch.hpp"

#include "Base/ModelHubConfiguration.hpp"
#include "Models/DownloadTransportError.hpp"
#include "Models/PinnedModelError.hpp"
#include "Models/PinnedSpeechDetector.hpp"
#include "VellNativeCore/Models/ModelHubTestServer.hpp"
#include "VellNativeCore/Models/ModelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vell {
namespace {

namespace fs = std::filesystem;

const std::string kHub(ModelHubConfiguration::builtIn().hubHost);
const std::string kForeign = "models.example.org";

class SpeechDetectorFetchTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    fs::path served = folder / "served";
    fs::path share = folder / "Quendle" / "share";
    fs::path destination = share / "SpeechDetection";
    std::unique_ptr<test::ModelHubTestServer> server;
    SpeechDownloadConfiguration configuration;
    std::vector<PinnedModelFile> files;
    std::vector<std::string> contents;
    std::vector<double> fractions;

    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        server = std::make_unique<test::ModelHubTestServer>(served, folder / "certificates",
                                                            std::vector{kHub, kForeign});
        for (const auto& host : {kHub, kForeign})
            configuration.resolveEntries.push_back(host + ":" + std::to_string(server->port()) +
                                                   ":127.0.0.1");
        configuration.certificateAuthorityFile = server->certificateAuthority();
        // The detector's own paths, with generated contents of a few sizes.
        std::uint32_t seed = 1;
        for (const PinnedModelFile& pinned : PinnedSpeechDetector::files()) {
            const std::string bytes = test::generatedBytes(200 + 700 * seed, seed);
            test::writeFile(served / "detector" / pinned.path, bytes);
            files.push_back({pinned.path, static_cast<std::int64_t>(bytes.size()), test::sha256Hex(bytes)});
            contents.push_back(bytes);
            ++seed;
        }
    }

    std::string base(const std::string& host = kHub) const {
        return "https://" + host + ":" + std::to_string(server->port()) + "/files/detector";
    }

    SpeechDetectorFetch::Outcome fetch(const std::string& address) {
        return SpeechDetectorFetch::fetch(
            destination, files, address, [this](double fraction) { fractions.push_back(fraction); },
            configuration);
    }

    // Everything in share other than the detector folder: staging or download leftovers.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        if (fs::exists(share))
            for (const auto& entry : fs::directory_iterator(share))
                if (entry.path() != destination) names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(SpeechDetectorFetchTest, FetchesAndChecksEveryFileThenLeavesAPresentDetectorAlone) {
    const std::string address = base();
    ASSERT_EQ(fetch(address), SpeechDetectorFetch::Outcome::fetched);
    for (std::size_t k = 0; k < files.size(); ++k)
        EXPECT_EQ(test::readFile(destination / files[k].path), contents[k]) << files[k].path;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_LE(fractions.back(), 0.99);
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::others_read, fs::perms::others_read);

    // With the hub gone, a present detector is left as it is.
    server.reset();
    EXPECT_EQ(fetch(address), SpeechDetectorFetch::Outcome::alreadyPresent);
}

TEST_F(SpeechDetectorFetchTest, AFailedFetchPlacesNothingAndLeavesTheDestinationAsItWas) {
    // A stale, incomplete detector from earlier.
    test::writeFile(destination / files[0].path, "stale");

    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<std::string()> address;
        std::function<bool(const std::exception&)> expected;
    };
    const auto pinError = [](const std::exception& error) {
        return dynamic_cast<const PinnedModelError*>(&error) != nullptr;
    };
    const std::vector<Case> cases = {
        {"a damaged last file",
         [&] {
             test::writeFile(served / "detector" / files.back().path,
                             std::string(contents.back().size(), 'x'));
         },
         [&] { return base(); }, pinError},
        {"a host that is not the hub", [] {}, [&] { return base(kForeign); }, pinError},
        {"plain HTTP", [] {},
         [&] { return "http://" + kHub + ":" + std::to_string(server->port()) + "/files/detector"; },
         pinError},
        {"an unreachable hub", [&] { server.reset(); },
         [&] { return "https://" + kHub + ":1/files/detector"; },
         [](const std::exception& error) {
             return dynamic_cast<const DownloadTransportError*>(&error) != nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        try {
            fetch(c.address());
            ADD_FAILURE() << "fetched";
        } catch (const std::exception& error) {
            EXPECT_TRUE(c.expected(error)) << error.what();
        }
        EXPECT_EQ(test::readFile(destination / files[0].path), "stale");
        EXPECT_FALSE(fs::exists(destination / files[1].path));
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

} // namespace
} // namespace vell
