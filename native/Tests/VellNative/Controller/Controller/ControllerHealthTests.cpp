/*
 * Checks the figures a running application reports about itself: processor use and memory of the
 * process, the controller's health dictionary, and its list of input devices. The controller tests
 * share a fixture that supplies private memory pressure files and a set machine size. They then
 * change settings, installer states, the session or the device cache directly and ask the
 * controller again, so each answer has to follow the state of that moment. Processor use is
 * measured between two readings kept for the whole process, which is why the earlier reading is
 * forgotten before a test depends on being first.
 */
#include "ControllerTestSupport.hpp"

#include "Support/NativeProcessFigures.hpp"
#include "VellPlatform/SpeechRuntime/SpeechRuntimeName.hpp"

#include "Base/Async/SystemTimerService.hpp"
#include "Base/Clock.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Models/PinnedSpeechDetector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(NativeProcessFigures, ProcessorUseHasNoFirstReadingAndIsNeverNegative) {
    // The sampler is the process's: another case may have read it before.
    NativeProcessCPU::forgetPreviousReading();
    // One reading gives no span to measure over, so the answer is absent rather than 0.
    EXPECT_FALSE(NativeProcessCPU::percent());
    // Burn about 0.3 s of processor time on a second thread.
    std::thread burner([] {
        // The loop runs for 0.3 s of clock time, and the volatile variable keeps the compiler from
        // removing work whose result nobody uses.
        const double until = uptimeNow() + 0.3;
        volatile double sink = 0;
        while (uptimeNow() < until)
            sink = sink + std::sqrt(sink + 1);
    });
    // Joined before the second reading, so that all of the burning lies between the two.
    burner.join();
    const auto busy = NativeProcessCPU::percent();
    ASSERT_TRUE(busy);
    // Only the sign is tested; how much processor time the thread gets in 0.3 s depends on the
    // load of the machine.
    EXPECT_GT(*busy, 0);

    // The computation as a sequence: each row's sample is the previous one of the next row.
    struct Row {
        const char* name;
        double now, seconds;
        std::optional<double> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sets the starting sample, time 100 with 10 s used; its own result doesn't matter.
    NativeProcessCPU::percent(100, 10);
    // From (100, 10) to (102, 11) is 1 s of use in 2 s, so 50. From (105, 15) to (106, 19) is 4 s
    // in 1 s, so 400: the figure is per core and not capped at 100. A time that stands still or
    // runs back gives no answer, while falling or unusable usage gives 0.
    const std::vector<Row> rows = {
        {"half a core", 102, 11, 50.0},           {"no time passed", 102, 12, std::nullopt},
        {"time ran back", 101, 12, std::nullopt}, {"usage fell", 103, 11, 0.0},
        {"not a number", 104, nan, 0.0},          {"after a number that was not one", 105, 15, 0.0},
        {"four cores", 106, 19, 400.0},
    };
    // The order of the rows matters, since every call also stores its sample. The row after the
    // not-a-number one still gives 0, because its predecessor is unusable; the last row shows that
    // the sampler recovers.
    for (const Row& row : rows)
        EXPECT_EQ(NativeProcessCPU::percent(row.now, row.seconds), row.expected) << row.name;
}

TEST(NativeProcessFigures, ResidentMemoryGrowsWhenPagesAreTouched) {
    const std::uint64_t before = NativeProcessMemory::residentBytes();
    ASSERT_GT(before, 0u);
    // 64 MiB, large against what the rest of the process is likely to gain or lose between the two
    // readings.
    const std::size_t size = 64u << 20;
    std::unique_ptr<char[]> block(new char[size]);
    // Allocated memory need not be resident until it is written to, so every page is touched
    // before the second reading.
    std::memset(block.get(), 1, size);
    const std::uint64_t after = NativeProcessMemory::residentBytes();
    // Asks for 48 of the 64 MiB, which leaves room for pages that the system takes back in the
    // meantime.
    EXPECT_GE(after, before + (48u << 20)) << before << " -> " << after;
    // Reading the last byte through a volatile variable keeps the block and its filling from being
    // optimised away.
    volatile char keep = block[size - 1];
    (void)keep;
}

TEST(NativeParityControllerHealth, InstallationWordsBecomeHealthWords) {
    // Retrying and cancelling both count as downloading. Whatever is not known falls back to
    // "idle", including a missing status and "Ready" with a capital, so the comparison is
    // case-sensitive.
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
        {"ready", "ready"},
        {"validating", "validating"},
        {"downloading", "downloading"},
        {"retrying", "downloading"},
        {"cancelling", "downloading"},
        {"error", "error"},
        {"not_ready", "idle"},
        {"Ready", "idle"},
        {std::nullopt, "idle"},
    };
    for (const auto& [status, word] : rows)
        EXPECT_EQ(NativeParityController::modelHealthState(status), word) << status.value_or("(none)");
}

class NativeParityControllerHealthTest : public test::ControllerFixture {
  protected:
    // The processor sampler is the process's, and other cases read health too: each case's first
    // call is the first reading, as in an application that has just started.
    NativeParityControllerHealthTest() { NativeProcessCPU::forgetPreviousReading(); }

    // The memory level from private pressure files; the machine's memory as the test sets it.
    NativeParityController::Options healthOptions() {
        NativeParityController::Options given = options();
        // The calm files are written before the options are handed over, so the controller finds
        // them at its first look.
        writePressure(false);
        given.memoryPressureFiles = std::pair((folder / "pressure").string(), (folder / "meminfo").string());
        // One byte short of 16385 MiB. Rounding to the nearest would give 16385, dropping the
        // remainder gives the expected 16384.
        given.physicalMemoryBytes = [] { return (16ull << 30) + (1u << 20) - 1; };
        return given;
    }
    // Only the ten-second average of the "some" line differs between the two levels, 0.00 or
    // 60.00. The memory figures stay the same, so a changed level can only come from the pressure
    // file.
    void writePressure(bool critical) {
        test::writeFile(folder / "pressure", std::string("some avg10=") + (critical ? "60.00" : "0.00") +
                                                 " avg60=0.00 avg300=0.00 total=0\n"
                                                 "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
        test::writeFile(folder / "meminfo", "MemTotal: 16000000 kB\nMemAvailable: 9000000 kB\n");
    }
};

TEST_F(NativeParityControllerHealthTest,
       TheHealthDictionaryHasItsKeysAndTypesAndProcessorUseFromTheSecondCall) {
    // The version is the information file's, as the update controller's.
    test::writeFile(folder / "Quendle/share/application.ini", "[Application]\nVersion=1.4.2\nBuild=207\n");
    // Started only after the information file is written, since the version is expected from it.
    start(healthOptions());
    const json first = controller->nativeHealth();
    // The expected type of every key on a first reading. The whole map is compared below, so a
    // missing key, an additional one or a changed type each fail the test; a new health key has to
    // be entered here as well.
    const std::map<std::string, json::value_t> types = {
        {"status", json::value_t::string},
        {"version", json::value_t::string},
        {"engine", json::value_t::string},
        {"model", json::value_t::string},
        {"selected_quality_id", json::value_t::string},
        {"model_loaded", json::value_t::boolean},
        {"recording", json::value_t::boolean},
        {"memory_pressure", json::value_t::string},
        {"speech_start_block_reason", json::value_t::null},
        {"audio_backend", json::value_t::string},
        {"audio_catalog_fresh", json::value_t::boolean},
        {"mic_available", json::value_t::boolean},
        {"microphone_status", json::value_t::string},
        {"grammar_available", json::value_t::boolean},
        {"model_state", json::value_t::string},
        {"model_percent", json::value_t::number_integer},
        {"grammar_state", json::value_t::string},
        {"grammar_percent", json::value_t::number_integer},
        {"resident_mb", json::value_t::number_unsigned},
        {"machine_memory_mb", json::value_t::number_integer},
        {"desktop_session", json::value_t::object},
        {"desktop_facilities", json::value_t::object},
        {"speech_detector", json::value_t::object},
    };
    std::map<std::string, json::value_t> found;
    for (const auto& [key, value] : first.items())
        found[key] = value.type();
    EXPECT_EQ(found, types) << "exactly the 23 keys, no cpu_percent on the first reading";

    EXPECT_EQ(first["status"], "ok");
    EXPECT_EQ(first["version"], "1.4.2");
    EXPECT_EQ(first["engine"], speechRuntimeName);
    EXPECT_EQ(first["model"], "native-high");
    EXPECT_EQ(first["selected_quality_id"], controller->settings.selectedQualityID);
    EXPECT_EQ(first["memory_pressure"], "normal");
    // Either of two names is accepted, so the test doesn't depend on which audio backend is in
    // use.
    EXPECT_TRUE(first["audio_backend"] == "direct_core_audio" || first["audio_backend"] == "av_audio_engine")
        << first["audio_backend"];
    EXPECT_EQ(first["mic_available"], false) << "no device was ever reported";
    EXPECT_EQ(first["audio_catalog_fresh"], false);
    EXPECT_EQ(first["grammar_available"], true);
    EXPECT_EQ(first["grammar_state"], "disabled") << "cleanup is off by default";
    EXPECT_EQ(first["machine_memory_mb"], 16384) << "the remainder is dropped";
    // No Wayland session here: X11 serves every layer.
    EXPECT_EQ(
        first["desktop_session"],
        (json{{"clipboard", "x11-selection"}, {"paste_keystroke", "xtest"}, {"frontmost_app", "x11-ewmh"}}));
    // The command a desktop binding would run is the executable by its absolute path.
    EXPECT_EQ(first["desktop_facilities"], (json{{"shortcuts", "x11"},
                                                 {"paste_keystroke", "xtest"},
                                                 {"session", "x11"},
                                                 {"command", (folder / "Quendle/bin/VellNative").string()}}));
    EXPECT_GT(first["resident_mb"].get<std::uint64_t>(), 0u);

    // Uses processor time between the two health calls, so that the second has something above
    // zero to report.
    std::thread burner([] {
        const double until = uptimeNow() + 0.3;
        volatile double sink = 0;
        while (uptimeNow() < until)
            sink = sink + std::sqrt(sink + 1);
    });
    burner.join();
    // Changed while the controller runs: the second call must read the file anew and not repeat
    // the level it found before.
    writePressure(true);
    const json second = controller->nativeHealth();
    ASSERT_TRUE(second.contains("cpu_percent"));
    ASSERT_TRUE(second["cpu_percent"].is_number_float());
    EXPECT_GT(second["cpu_percent"].get<double>(), 0);
    // The 23 keys of the first call plus cpu_percent. The block reason adds none, as its key was
    // already there with a null value.
    EXPECT_EQ(second.size(), 24u);
    EXPECT_EQ(second["memory_pressure"], "critical");
    EXPECT_EQ(second["speech_start_block_reason"], "critical_memory");
}

// An application folder started without the voice-activity model (it is fetched, not built): health
// says so before any dictation, and what to do, with the fetch command where the build put it.
TEST_F(NativeParityControllerHealthTest, AMissingOrDamagedSpeechDetectorIsSaidWithWhatToDo) {
    // Goes through three states of one folder: no model and no fetch tool, no model but a tool,
    // and files with the wrong contents. Each health call looks at the disk again, so no restart
    // is needed between them.
    start(healthOptions());
    const fs::path detector = folder / "Quendle/share/SpeechDetection";
    json health = controller->nativeHealth()["speech_detector"];
    EXPECT_EQ(health["available"], false) << health.dump();
    EXPECT_EQ(health["folder"], detector.string());
    EXPECT_EQ(health.value("problem", ""), "The voice-activity model is missing from " + detector.string() +
                                               ", so every dictation would fail: Quendle checks each "
                                               "recording for speech with it.");
    // With no fetch tool beside the application folder, the advice names the script instead of a
    // ready command.
    EXPECT_NE(health.value("action", "").find("scripts/run"), std::string::npos) << health.dump();

    // The build tree's fetch tool beside the application folder: its command, ready to run.
    const fs::path fetcher = folder / "tools/FetchSpeechDetector";
    test::writeFile(fetcher, "#!/bin/sh\n");
    // Writing the file doesn't make it executable, so the permission is added for it to pass as a
    // command that can be run.
    fs::permissions(fetcher, fs::perms::owner_all);
    health = controller->nativeHealth()["speech_detector"];
    EXPECT_EQ(health.value("action", ""), "Fetch it from the model hub with this command, then try again: " +
                                              fetcher.string() + " " + detector.string());

    // Files of the right names but not the pinned ones count as damaged.
    for (const PinnedModelFile& file : PinnedSpeechDetector::files())
        test::writeFile(detector / file.path, "not the model");
    health = controller->nativeHealth()["speech_detector"];
    EXPECT_EQ(health["available"], false);
    // rfind with position 0 matches only at the start, so this tests the beginning of the sentence
    // and leaves its remainder open.
    EXPECT_EQ(health.value("problem", "")
                  .rfind("The voice-activity model in " + detector.string() + " is damaged", 0),
              0u)
        << health.dump();
}

// The microphone line speaks of the recording under way, so it is empty whenever nothing records.
TEST_F(NativeParityControllerHealthTest,
       RecordingIsTheListeningPhaseOfEveryStageAndOnlyItHasAMicrophoneLine) {
    start(healthOptions());
    const std::string line = "Listening through Test Microphone.";
    // Set once and left in place for all the rows, so an empty line in the health can only come
    // from the stage and not from a cleared field.
    controller->microphoneStatus = line;
    using Stage = NativeParityController::SessionCoordinator::Stage;
    // Recording covers listening, recovering and stopping. Starting doesn't count yet, and from
    // recognizing onwards it is over.
    const std::vector<std::pair<Stage, bool>> rows = {
        {Stage::idle, false},      {Stage::starting, false},   {Stage::listening, true},
        {Stage::recovering, true}, {Stage::stopping, true},    {Stage::recognizing, false},
        {Stage::cleaning, false},  {Stage::delivering, false}, {Stage::persisting, false},
    };
    for (const auto& [stage, recording] : rows) {
        NativeParityController::SessionCoordinator session;
        // A new coordinator for each row, because the stages are walked forwards only; an idle row
        // leaves it untouched.
        if (stage != Stage::idle) {
            // Beginning a session already puts it in the starting stage, so that row leaves the
            // loop below before any advance.
            const Uuid generation = session.begin(controller->settings);
            // The one way through the stages, with recovering as the detour it is.
            const std::vector<Stage> path = {Stage::listening,   Stage::recovering, Stage::stopping,
                                             Stage::recognizing, Stage::cleaning,   Stage::delivering,
                                             Stage::persisting};
            // Advances one stage at a time until the wanted one is reached. For recognizing the
            // steps are listening, stopping, recognizing; recovering is passed through only when
            // it is itself the goal.
            for (const Stage next : path) {
                if (session.stage() == stage) break;
                if (next == Stage::recovering && stage != Stage::recovering) continue;
                session.advance(generation, next);
            }
        }
        // Makes sure that the walk arrived, since otherwise the row would test the health of some
        // other stage.
        ASSERT_EQ(session.stage(), stage);
        controller->setSessionCoordinator(session);
        const json health = controller->nativeHealth();
        EXPECT_EQ(health["recording"], recording) << stage.rawValue();
        EXPECT_EQ(health["microphone_status"], recording ? line : "") << stage.rawValue();
    }
    // A fresh coordinator is idle, while the microphone line is still set from above; the health
    // must hide it all the same.
    controller->setSessionCoordinator({});
    EXPECT_EQ(controller->nativeHealth()["microphone_status"], "") << "the recording is over";
}

TEST_F(NativeParityControllerHealthTest, SpeechModelStatesBecomeHealthWordsAndPercents) {
    start(healthOptions());
    using PState = ParakeetModelInstaller::State;
    struct Row {
        PState state;
        std::string word;
        std::int64_t percent;
        bool loaded;
    };
    // The fraction is cut, not rounded: 0.4567 gives 45. An unknown fraction gives 0. Validating
    // already shows 100 although the model isn't loaded yet; only ready counts as loaded.
    const std::vector<Row> rows = {
        {PState::downloading(0.4567), "downloading", 45, false},
        {PState::downloading(std::nullopt), "downloading", 0, false},
        {PState::cancelling(), "downloading", 0, false},
        {PState::failed("It broke."), "error", 0, false},
        {PState::checking(), "idle", 0, false},
        {PState::notInstalled(), "idle", 0, false},
        {PState::validating(), "validating", 100, false},
        {PState::ready(), "ready", 100, true},
    };
    // The states are set on the installer of the best quality, so they reach the health only while
    // that quality is the selected one.
    ASSERT_EQ(controller->settings.selectedQualityID, NativeParityController::bestQualityID);
    for (const Row& row : rows) {
        controller->bestQualityInstaller->setState(row.state);
        const json health = controller->nativeHealth();
        EXPECT_EQ(health["model_state"], row.word) << row.word << " " << row.percent;
        EXPECT_EQ(health["model_percent"], row.percent) << row.word;
        EXPECT_EQ(health["model_loaded"], row.loaded) << row.word;
    }
    // Put back before the profile changes, so that the ready state from the last row can't account
    // for what follows.
    controller->bestQualityInstaller->setState(PState::notInstalled());
    // A profile no installer serves: "not_ready" is no health word.
    controller->settings.selectedQualityID = "parakeet-tdt-0.6b-v3";
    const json unknown = controller->nativeHealth();
    EXPECT_EQ(unknown["model_state"], "idle");
    EXPECT_EQ(unknown["model_percent"], 0);
    EXPECT_EQ(unknown["model_loaded"], false);
    EXPECT_EQ(unknown["selected_quality_id"], "parakeet-tdt-0.6b-v3");
}

TEST_F(NativeParityControllerHealthTest, WritingModelStatesBecomeHealthWordsAndPercents) {
    start(healthOptions());
    using GState = GrammarModelInstaller::State;
    // An installer of its own whose states the test sets; nothing is downloaded.
    GrammarModelInstaller::Operations operations;
    // The check always finds nothing installed, and a download would throw, so the states come
    // from the test alone.
    operations.installationCheck = [] { return false; };
    operations.prepareDownload = [] { throw std::runtime_error("no downloads in this test"); };
    // The catalog lookup is dereferenced unchecked, so the default writing model has to be in the
    // catalog.
    const std::shared_ptr<GrammarModelInstaller> installer =
        GrammarModelInstaller::create(*NativeGrammarCatalog::model(controller->settings.grammarModelID),
                                      test::processExecutor(), operations);
    const std::string modelID = controller->settings.grammarModelID;
    // Replaces the controller's lookup. It holds the installer and the id by value, so later
    // changes to the settings don't alter which id it serves; any other id gets a null pointer,
    // which the last part of the test uses.
    controller->grammarInstaller = [installer, modelID](const std::string& id) {
        return id == modelID ? installer : nullptr;
    };
    // Cleanup has to be switched on first, since with it off the word is "disabled" whatever the
    // installer's state.
    controller->settings.grammarLevel = VellSettings::GrammarLevel::gentle;
    struct Row {
        GState state;
        std::string word;
        std::int64_t percent;
    };
    // Here too the fraction is cut: 0.999 gives 99, so 100 appears only when the model is ready. A
    // failed download reports 0 although its state carries 0.3. Checking and not installed are
    // "unavailable" here, where the speech model says "idle".
    const std::vector<Row> rows = {
        {GState::downloading(0.4567), "downloading", 45}, {GState::downloading(0.999), "downloading", 99},
        {GState::retrying(2), "downloading", 0},          {GState::cancelling(), "downloading", 0},
        {GState::failed("Bad file.", 0.3), "error", 0},   {GState::checking(), "unavailable", 0},
        {GState::notInstalled(), "unavailable", 0},       {GState::ready(), "ready", 100},
    };
    for (const Row& row : rows) {
        installer->setState(row.state);
        EXPECT_EQ(controller->grammarHealthState(), row.word) << row.word << " " << row.percent;
        EXPECT_EQ(controller->grammarHealthPercent(), row.percent) << row.word;
    }

    // Cleanup off says "disabled", but the percent still follows a running download.
    installer->setState(GState::downloading(0.37));
    controller->settings.grammarLevel = VellSettings::GrammarLevel::off;
    const json health = controller->nativeHealth();
    EXPECT_EQ(health["grammar_state"], "disabled");
    EXPECT_EQ(health["grammar_percent"], 37);

    // A writing model no installer serves.
    controller->settings.grammarLevel = VellSettings::GrammarLevel::thorough;
    controller->settings.grammarModelID = "retired-cleanup";
    // The lookup returns a null pointer for this id, which must give a word and 0 percent even
    // though the known installer is still in a downloading state.
    EXPECT_EQ(controller->grammarHealthState(), "unavailable");
    EXPECT_EQ(controller->grammarHealthPercent(), 0);
    installer->setState(GState::notInstalled());
}

TEST_F(NativeParityControllerHealthTest, TheMicrophoneIsAvailableWhenTheCachedListOffersOne) {
    start(healthOptions());
    EXPECT_EQ(controller->nativeHealth()["mic_available"], false);
    // The only device is also the default one, yet being virtual outweighs that.
    ASSERT_TRUE(controller->deviceCache().accept({AudioInputDevice("loop", 3, "Loopback", true, false, true)},
                                                 std::nullopt));
    EXPECT_EQ(controller->nativeHealth()["mic_available"], false) << "a virtual device records no one";
    // Without UID and availability; the preferred name matches no device, so the default serves.
    controller->settings.preferredInputDeviceID = "Gone Headset";
    ASSERT_TRUE(controller->deviceCache().accept(
        {AudioInputDevice(std::nullopt, 5, "Built-in Microphone", true, std::nullopt, false)}, std::nullopt));
    const json health = controller->nativeHealth();
    EXPECT_EQ(health["mic_available"], true);
    EXPECT_EQ(health["audio_catalog_fresh"], true);
}

TEST_F(NativeParityControllerHealthTest, TheDeviceListIsFreshForLessThanTwelveSecondsOnTheControllersClock) {
    // Outlives every task the controller leaves behind.
    static ManualClock clock;
    // Created directly instead of through the fixture's start(), in order to pass the manual
    // clock.
    controller = NativeParityController::create(test::processExecutor(), SystemTimerService::uptime(), clock,
                                                healthOptions());
    // The settings arrive through the executor, so it has to be pumped until they are loaded
    // before the controller is asked for anything.
    ASSERT_TRUE(test::pumpUntil([&] { return controller->settingsLoaded; }));
    EXPECT_EQ(controller->nativeHealth()["audio_catalog_fresh"], false) << "never listed";
    ASSERT_TRUE(controller->deviceCache().accept(
        {AudioInputDevice("usb-mic", 7, "USB Mic", false, false, false, false, true)}, std::nullopt));
    // The first number is a step and not an age: the ages are 0, 11.9, 12.0 and 42 seconds. At
    // exactly twelve the list is already stale, so the limit itself is excluded.
    const std::vector<std::pair<double, bool>> rows = {{0, true}, {11.9, true}, {0.1, false}, {30, false}};
    double age = 0;
    for (const auto& [step, fresh] : rows) {
        clock.advance(step);
        age += step;
        EXPECT_EQ(controller->nativeHealth()["audio_catalog_fresh"], fresh) << "after " << age << " s";
    }
    // The controller is let go first, then the executor is pumped briefly so that work still
    // queued can run out before the fixture is taken down.
    controller.reset();
    test::pumpFor(std::chrono::milliseconds(50));
}

TEST_F(NativeParityControllerHealthTest, TheDeviceListIsTheCacheInItsOrderWithFixedFormat) {
    start();
    EXPECT_EQ(controller->inputDevicesPayload(), json::array()) << "nothing before the first report";
    // Index 7 comes before index 3 and the default device is last, so sorting by number or moving
    // the default to the front would be noticed.
    ASSERT_TRUE(controller->deviceCache().accept(
        {AudioInputDevice("usb-mic", 7, "USB Mic", false, false, false, false, true),
         // No UID and no availability reported: an empty UID, available.
         AudioInputDevice(std::nullopt, 3, "Line In", true, std::nullopt, false)},
        std::nullopt));
    // Channels and sample rate are the same for both devices though neither was given any: they
    // are fixed values, not measurements. A device without a UID still has the key, with an empty
    // string, so a reader of the list finds the same eight keys in each entry.
    const json expected = json::array({json{{"index", 7},
                                            {"name", "USB Mic"},
                                            {"uid", "usb-mic"},
                                            {"default", false},
                                            {"channels", 1},
                                            {"sample_rate", 48000},
                                            {"virtual", false},
                                            {"available", true}},
                                       json{{"index", 3},
                                            {"name", "Line In"},
                                            {"uid", ""},
                                            {"default", true},
                                            {"channels", 1},
                                            {"sample_rate", 48000},
                                            {"virtual", false},
                                            {"available", true}}});
    EXPECT_EQ(controller->inputDevicesPayload(), expected);
}

// The page's list, the report's count and route selection (behind "Microphone found") leave out
// the same devices: the virtual ones.
TEST_F(NativeParityControllerHealthTest, WhatRouteSelectionPassesOverIsNeverOfferedThoughTheCacheHoldsIt) {
    start();
    // Two devices are to be left out and two offered. The speaker monitor is also the default,
    // which must not save it, and "studio.monitor" shows that a name alike to a monitor's is not
    // enough to be dropped.
    ASSERT_TRUE(controller->deviceCache().accept(
        {AudioInputDevice("alsa_output.speakers.monitor", 8, "Monitor of Speakers", true, false, true),
         // The worker marks a processed source (echo cancellation) not virtual.
         AudioInputDevice("echo-cancel-source", 9, "Echo-Cancel Source", false, false, false),
         // Named like a monitor but a real device: the worker did not mark it virtual.
         AudioInputDevice("studio.monitor", 10, "Studio Monitor Mic", false, false, std::nullopt),
         // Virtual by its name alone.
         AudioInputDevice("cable", 11, "VB-Cable", false, false, std::nullopt)},
        std::nullopt));
    // Collected in the order of the list, so the comparison below checks the order as well as the
    // choice.
    std::vector<std::string> offered;
    for (const json& device : controller->inputDevicesPayload()) {
        offered.push_back(device["uid"].get<std::string>());
        EXPECT_EQ(device["virtual"], false);
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"echo-cancel-source", "studio.monitor"}));
    // All four are still in the cache: the virtual ones are left out when the list is read, not
    // when the report is accepted.
    EXPECT_EQ(controller->deviceCache().snapshot().size(), 4u);
    for (const std::string& uid : offered) {
        // Each offered device is asked for by its UID as the preferred one. Route selection has to
        // return that very device and not fall back to another, or the page would offer a
        // microphone that can't be chosen.
        const auto chosen = application::NativeAudioDeviceCatalog::bestInputDevice(
            controller->deviceCache(), std::nullopt, uid, {});
        // No choice at all becomes an empty optional, which is unequal to any UID, so this fails
        // with a message instead of dereferencing nothing.
        EXPECT_EQ(chosen ? chosen->uid : std::nullopt, uid);
    }
}

} // namespace
} // namespace vell
