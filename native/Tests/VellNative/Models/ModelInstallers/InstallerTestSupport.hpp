#pragma once

// The speech-model installers against real things: a loopback HTTPS hub serving a generated model
// folder (the pinned files cannot exist here, so their digests form a test catalog), the real
// downloader, and ScriptedRecognitionWorker processes answering "validate".

#include "Base/ModelHubConfiguration.hpp"
#include "Models/PinnedSpeechDownload.hpp"
#include "Models/VolumeCapacity.hpp"
#include "VellNative/Recognition/RecognitionOperations/OperationsTestSupport.hpp"
#include "VellNativeCore/Models/ModelHubTestServer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

namespace vell::test {

// A volume whose free space the test chooses (none: the volume does not say).
struct FakeVolumeCapacity {
    std::shared_ptr<std::optional<std::uint64_t>> bytes =
        std::make_shared<std::optional<std::uint64_t>>(std::uint64_t(1) << 40);
    VolumeCapacityQuery query() const {
        return [bytes = bytes](const fs::path&) { return *bytes; };
    }
};

class InstallerTest : public OperationsTest {
  protected:
    fs::path models = folder / "models";
    FakeVolumeCapacity volume;
    std::vector<std::string> systemLog;
    std::optional<ModelHubTestServer> server;
    std::vector<PinnedModelFile> generated;
    std::string hub = std::string(ModelHubConfiguration::builtIn().hubHost);
    SpeechDownloadConfiguration transport;
    // How many downloads the hub was asked for, through the seam.
    std::shared_ptr<std::atomic<int>> downloads = std::make_shared<std::atomic<int>>(0);
    // Fractions the seam reports before it downloads.
    std::vector<double> extraFractions;

    void SetUp() override {
        OperationsTest::SetUp();
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
    }

    // Serves a small generated model of the given relative paths.
    void serve(const std::vector<std::string>& paths) {
        std::vector<PinnedModelFile> pinned;
        for (const auto& path : paths)
            pinned.push_back({path, 0, "", std::nullopt});
        generated = generatePinnedFiles(folder / "served" / "model", pinned);
        server.emplace(folder / "served", folder / "certificates", std::vector<std::string>{hub});
        const fs::path temporary = folder / "download-tmp";
        fs::create_directories(temporary);
        transport.resolveEntries = {hub + ":" + std::to_string(server->port()) + ":127.0.0.1"};
        transport.certificateAuthorityFile = server->certificateAuthority();
        transport.temporaryFolder = temporary;
    }

    // The client's download seam: the test catalog from the hub, by `route` ("files" or "stall").
    Client::Configuration::DownloadFiles seam(const std::string& route = "files") {
        const std::string base =
            "https://" + hub + ":" + std::to_string(server->port()) + "/" + route + "/model";
        return
            [base, files = generated, transport = transport, count = downloads, fractions = extraFractions](
                const std::vector<PinnedModelFile>&, const std::optional<std::string>&,
                const fs::path& destination, const std::function<void(double)>& progress,
                const std::function<void(const std::string&)>& recordDestination, std::stop_token token) {
                ++*count;
                for (double fraction : fractions)
                    progress(fraction);
                return PinnedSpeechDownload::install(files, base, destination, progress, recordDestination,
                                                     std::move(token), transport);
            };
    }

    std::function<void(const std::string&)> systemLogSink() {
        return [this](const std::string& line) { systemLog.push_back(line); };
    }

    // Sets a folder's modification time `seconds` into the past (the link itself for a link).
    static void age(const fs::path& path, long seconds) {
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // Entries of `directory` whose names begin with `prefix`.
    static std::vector<std::string> entries(const fs::path& directory, const std::string& prefix) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(directory, error))
            if (entry.path().filename().native().starts_with(prefix))
                names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace vell::test
