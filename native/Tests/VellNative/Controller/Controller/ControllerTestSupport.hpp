#pragma once

// Before Xlib, whose None and Bool macros break GoogleTest's headers.
#include "VellNative/Page/WebShell/WebShellTestSupport.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Clock.hpp"
#include "Controller/NativeParityController.hpp"
#include "Startup/SystemLaunchAtLoginService.hpp"
#include "Store/VellDataStore.hpp"
#include "Support/VellSupportLog.hpp"

// Last: Xlib's macros (Status, None, Bool) clash with names in our headers.
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vell::test {

// The one main executor of the test process: the shared recognition client stays on the executor
// it was first made with, so it must live as long as the process.
inline MainExecutor& processExecutor() {
    static MainExecutor* executor = new MainExecutor();
    return *executor;
}

// Runs `task` on the main executor and iterates the main context until it has finished.
template <typename T> T runOnMain(Task<T> task) {
    spawn(processExecutor(), task);
    EXPECT_TRUE(pumpUntil([&] { return task.isDone(); })) << "the task never finished";
    return task.result();
}

// Writes legal resources as the application ships them: a manifest of approved documents and one
// file a document, each given as its id and text.
inline void writeLegalResources(const fs::path& resources,
                                const std::vector<std::pair<std::string, std::string>>& documents) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [id, text] : documents) {
        writeFile(resources / (id + ".txt"), text);
        entries.push_back({{"id", id},
                           {"title", "Title of " + id},
                           {"version", "1.0"},
                           {"effectiveDate", "1 March 2025"},
                           {"filename", id + ".txt"},
                           {"sha256", VellLegalStore::hash(text)},
                           {"approved", true}});
    }
    writeFile(resources / "manifest.json",
              nlohmann::json{{"schemaVersion", 1}, {"releaseApproved", true}, {"documents", entries}}.dump());
}
// The same with the text "Text of <id>." for each of `ids`.
inline void writePlaceholderLegalResources(const fs::path& resources, const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, std::string>> documents;
    for (const std::string& id : ids)
        documents.emplace_back(id, "Text of " + id + ".\n");
    writeLegalResources(resources, documents);
}

// A controller on its own X server (so its shortcut grabs meet no other test's) with its data,
// log, legal records, login item and user defaults in a private folder. GTK, the web view and
// the recording widget stay on the display scripts/test started.
class ControllerFixture : public ::testing::Test {
  protected:
    ControllerFixture() {
        ensureGtk();
        const char* previous = std::getenv("DISPLAY");
        previousDisplay_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("DISPLAY", server.name().c_str(), 1);
        client = std::make_unique<TestClient>(server.name());
    }
    ~ControllerFixture() override {
        controller.reset();
        pumpFor(std::chrono::milliseconds(20));
        client.reset();
        // The next case may grab the same keys or take the same selection at once: its start waits
        // until the server is done with this case's connections.
        connectionsAtStart_.waitUntilOnlyTheseRemain();
        if (previousDisplay_)
            ::setenv("DISPLAY", previousDisplay_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }

    fs::path dataDirectory() const { return folder / "data"; }
    fs::path settingsFile() const { return dataDirectory() / "settings.json"; }

    NativeParityController::Options options() {
        NativeParityController::Options options;
        options.dataDirectory = dataDirectory();
        options.supportLog = log;
        options.legalStore = VellLegalStore(folder / "legal-resources", folder / "legal");
        options.applicationFolder = folder / "Quendle";
        options.launchAtLoginService = std::make_shared<SystemLaunchAtLoginService>(
            folder / "Quendle/bin/VellNative", folder / "autostart");
        options.userDefaultsFile = folder / "defaults.ini";
        options.installedApplicationOverride = false;
        options.sleepBusAddress = "unix:path=" + (folder / "no-bus").string();
        options.deviceWorker = [] { return std::optional<fs::path>(); };
        return options;
    }

    // Makes the controller and waits until its start-up has loaded the settings and tried the
    // shortcut (the task that does both runs on the first turns of the main loop).
    void start(std::optional<NativeParityController::Options> given = std::nullopt) {
        // A controller this case made and let go before: the new one grabs the same keys at once.
        if (beforeController_ && !controller) beforeController_->waitUntilOnlyTheseRemain();
        beforeController_.emplace(server.name());
        controller =
            NativeParityController::create(processExecutor(), SystemTimerService::uptime(),
                                           SystemClock::shared(), given ? std::move(*given) : options());
        ASSERT_TRUE(pumpUntil([&] { return controller->settingsLoaded; }));
        pumpFor(std::chrono::milliseconds(200));
    }

    void writeSettings(const nlohmann::json& fields) {
        nlohmann::json stored = VellSettings().encode().value();
        for (const auto& [key, value] : fields.items())
            stored[key] = value;
        writeFile(settingsFile(), stored.dump());
    }
    nlohmann::json storedSettings() const { return nlohmann::json::parse(readFile(settingsFile())); }

    // The support log's records, once every record posted so far is written.
    std::vector<nlohmann::json> logRecords() {
        log->ensureDirectory();
        std::vector<nlohmann::json> records;
        std::istringstream lines(readFile(folder / "logs" / "vell.log"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) records.push_back(nlohmann::json::parse(line));
        return records;
    }
    std::vector<nlohmann::json> logRecords(const std::string& event) {
        std::vector<nlohmann::json> found;
        for (nlohmann::json& record : logRecords())
            if (record.value("event", "") == event) found.push_back(std::move(record));
        return found;
    }

    TemporaryFolder folder;
    PrivateXServer& server = processXServer();

  private:
    ServerConnections connectionsAtStart_{server.name()};
    std::optional<ServerConnections> beforeController_;

  protected:
    std::unique_ptr<TestClient> client;
    std::shared_ptr<VellSupportLog> log = VellSupportLog::create(folder / "logs", folder / "former-logs");
    std::shared_ptr<NativeParityController> controller;

  private:
    // One X server for every case of this process (ctest runs a suite's cases in one process):
    // a connection left open to the server of a case that ended would end the process at the
    // next case, as Xlib and GDK do when their display goes away.
    static PrivateXServer& processXServer() {
        static PrivateXServer server;
        return server;
    }

    std::optional<std::string> previousDisplay_;
};

inline Task<bool> acceptedOnboarding() {
    co_return true;
}

inline Task<bool> declinedOnboarding() {
    co_return false;
}

inline const std::string kInvalid = "Quendle received an invalid request.";

// A session moved through the allowed stages up to `stage`.
inline NativeParityController::SessionCoordinator sessionAt(NativeParityController::SessionCoordinator::Stage stage,
                                                            const VellSettings& settings) {
    using Stage = NativeParityController::SessionCoordinator::Stage;
    NativeParityController::SessionCoordinator session;
    if (stage == Stage::idle) return session;
    const Uuid generation = session.begin(settings);
    std::vector<Stage> path;
    if (stage == Stage::recovering) path = {Stage::listening, Stage::recovering};
    for (Stage step : {Stage::listening, Stage::stopping, Stage::recognizing, Stage::cleaning,
                       Stage::delivering, Stage::persisting}) {
        if (stage == Stage::starting || stage == Stage::recovering) break;
        path.push_back(step);
        if (step == stage) break;
    }
    for (Stage step : path)
        session.advance(generation, step);
    return session;
}

} // namespace vell::test
