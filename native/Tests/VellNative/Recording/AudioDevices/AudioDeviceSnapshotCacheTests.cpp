/*
 * Exercises the audio device cache against shell scripts that play the lister process, so a test
 * decides what is listed, when the answer comes and how it fails. A test that lists writes a
 * script with lister(), hands its path to cache() and drives the refresh tasks on its own thread
 * through driver_. Every script start adds a line to a shared file that starts() counts, which
 * tells a cached answer from a new listing. Freshness is measured on clock_, which the tests
 * advance by hand, while refresh timeouts run in real time. The last test uses the real worker and
 * needs the shared sound server.
 */
#include "Recording/AudioDeviceSnapshotCache.hpp"
#include "Support/PulseTestServer.hpp"
#include "VellNative/Recording/MicrophoneRecorderScripted/RecorderTestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vell {
namespace {

using namespace vell::test;

// Takes the id first, whereas the AudioInputDevice constructor takes the uid first. The third
// constructor argument is built from the uid: device(5, "usb") yields "Mic usb".
AudioInputDevice device(std::uint32_t id, std::string uid, bool isDefault = false, bool isVirtual = false) {
    return AudioInputDevice(uid, id, "Mic " + uid, isDefault, false, isVirtual, false, true);
}

class AudioDeviceSnapshotCacheTest : public ::testing::Test {
  protected:
    // ScriptedAudioWorker: a stand-in lister that notes each start, then prints `line` (nothing
    // when empty); a held one first waits until the test lets it answer (letAnswer()).
    std::filesystem::path lister(const std::string& line, bool held = false) {
        // The running number gives each script its own path and so its own answer file; letting
        // one lister answer does not release another.
        const auto path = folder_.path() / ("ScriptedAudioWorker" + std::to_string(++listers_));
        std::ofstream script(path);
        // The start is noted before any wait, so a held lister counts as started while it still
        // blocks. Appending makes the count run on over all listers of a test.
        script << "#!/bin/sh\necho $$ >> '" << starts_.string() << "'\n";
        if (held) script << "while [ ! -e '" << answerFile(path).string() << "' ]; do sleep 0.01; done\n";
        // Single quotes carry the JSON's double quotes through the shell unchanged, so `line` must
        // not contain a single quote itself.
        if (!line.empty()) script << "printf '%s\\n' '" << line << "'\n";
        // Closing flushes the text and gives up the write handle; Linux refuses to execute a file
        // that is still open for writing.
        script.close();
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // The held lister answers from now on, the one running and every later start.
    static void letAnswer(const std::filesystem::path& lister) { std::ofstream(answerFile(lister)).close(); }
    static std::filesystem::path answerFile(const std::filesystem::path& lister) {
        return lister.string() + ".answer";
    }
    // Zero while no lister has run: the file does not exist then and the first getline fails.
    std::size_t starts() const {
        std::ifstream in(starts_);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }
    // With std::nullopt the cache has no worker to run, which suits tests that feed it by hand.
    // The clock is read through the fixture, so a cache must not outlive the test.
    AudioDeviceSnapshotCache cache(std::optional<std::filesystem::path> worker) {
        return AudioDeviceSnapshotCache([this] { return clock_.uptime(); }, [worker] { return worker; });
    }

    RecorderFolder folder_;
    // Built from folder_, so it has to stay declared after it.
    std::filesystem::path starts_ = folder_.path() / "starts";
    int listers_ = 0;
    ManualClock clock_;
    TaskDriver driver_;
    const std::vector<AudioInputDevice> devices_ = {device(3, "mic", true), device(5, "usb")};
};

// The window excludes its end: with one listing at 0 s, the count is still 1 at 11.9 s and becomes
// 2 at 12 s. The forced refresh makes it 3 although the clock has not moved since.
TEST_F(AudioDeviceSnapshotCacheTest, AListStaysFreshForTwelveSeconds) {
    auto c = cache(lister(AudioInputDevice::encodeList(devices_)));
    EXPECT_FALSE(c.isFresh());
    EXPECT_TRUE(driver_.run(c.refresh(2, false)));
    EXPECT_EQ(c.snapshot(), devices_);
    clock_.advance(11.9);
    EXPECT_TRUE(driver_.run(c.refresh(2, false)));
    EXPECT_EQ(starts(), 1u) << "fresh at 11.9 s";
    clock_.advance(0.1);
    EXPECT_TRUE(driver_.run(c.refresh(2, false)));
    EXPECT_EQ(starts(), 2u) << "listed again at 12 s";
    EXPECT_TRUE(driver_.run(c.refresh(2, true)));
    EXPECT_EQ(starts(), 3u) << "a forced refresh always lists";
    c.invalidate();
    EXPECT_FALSE(c.isFresh());
}

// Holding the lister keeps the first listing running while the other two refreshes queue behind
// it. The unforced waiter is content with that list; the forced one answers false because the list
// was not started for it.
TEST_F(AudioDeviceSnapshotCacheTest, OneListingAtATimeAndAForcedWaiterAnswersFalse) {
    const auto worker = lister(AudioInputDevice::encodeList(devices_), true);
    auto c = cache(worker);
    auto listing = driver_.spawn(c.refresh(2, false));
    auto forced = driver_.spawn(c.refresh(2, true));
    auto waiting = driver_.spawn(c.refresh(2, false));
    // Released only after all three are spawned. An earlier answer could end the first listing
    // before the forced refresh arrives, which would then start a second lister.
    letAnswer(worker);
    EXPECT_TRUE(driver_.finish(listing));
    EXPECT_FALSE(driver_.finish(forced));
    EXPECT_TRUE(driver_.finish(waiting));
    EXPECT_EQ(starts(), 1u);
}

TEST_F(AudioDeviceSnapshotCacheTest, AListingOvertakenByAWatcherSnapshotOrAnInvalidationIsDiscarded) {
    const std::vector<AudioInputDevice> watched = {device(9, "watched", true)};
    for (const bool byWatcher : {true, false}) {
        // A new lister for each pass, because the answer file of the previous one already exists
        // and would not hold.
        const auto worker = lister(AudioInputDevice::encodeList(devices_), true);
        auto c = cache(worker);
        auto listing = driver_.spawn(c.refresh(2, true));
        if (byWatcher)
            EXPECT_TRUE(c.acceptWatched(AudioDeviceSnapshot(1, watched), Uuid::random()));
        else
            c.invalidate();
        // Its list, should it still come, comes too late.
        letAnswer(worker);
        EXPECT_FALSE(driver_.finish(listing));
        // The watcher's list stands in the first pass; after the invalidation the cache is as
        // empty as it began.
        EXPECT_EQ(c.snapshot(), byWatcher ? watched : std::vector<AudioInputDevice>{});
    }
}

TEST_F(AudioDeviceSnapshotCacheTest, ASlowListingOutlivesItsRefreshAndTheNextRefreshWaitsForIt) {
    // The stand-in lister answers only after the first refresh gave up and the next one waits, as a
    // worker starting on a busy machine does.
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "unforced");
        const auto worker = lister(AudioInputDevice::encodeList(devices_), true);
        auto c = cache(worker);
        // The count runs on across passes, so each pass measures from its own baseline.
        const std::size_t before = starts();
        // The lister is still held, so this gives up after 0.2 s while the process lives on.
        EXPECT_FALSE(driver_.run(c.refresh(0.2, true)));
        EXPECT_TRUE(c.snapshot().empty());
        auto waiting = driver_.spawn(c.refresh(2, force));
        letAnswer(worker);
        // A forced waiter answers false, yet the list it waited for is in the cache.
        EXPECT_EQ(driver_.finish(waiting), !force);
        EXPECT_EQ(c.snapshot(), devices_);
        EXPECT_EQ(starts() - before, 1u) << "no second lister";
    }
    {
        SCOPED_TRACE("invalidated meanwhile");
        const auto worker = lister(AudioInputDevice::encodeList(devices_), true);
        auto c = cache(worker);
        EXPECT_FALSE(driver_.run(c.refresh(0.2, true)));
        auto waiting = driver_.spawn(c.refresh(2, false));
        // Comes after the waiter has joined the running listing, so the waiter must notice that
        // the list it gets is outdated.
        c.invalidate();
        letAnswer(worker);
        EXPECT_FALSE(driver_.finish(waiting)) << "the list from before is not taken";
        EXPECT_TRUE(c.snapshot().empty());
        // The answer file exists by now, so this second start of the same script prints at once.
        EXPECT_TRUE(driver_.run(c.refresh(2, false))) << "a new listing";
        EXPECT_EQ(c.snapshot(), devices_);
    }
}

TEST_F(AudioDeviceSnapshotCacheTest, WatcherSnapshotsReplaceOnlyWhenNewerAndSameOnesRenewFreshness) {
    auto c = cache(std::nullopt);
    const Uuid watcher = Uuid::random();
    const std::vector<AudioInputDevice> other = {device(9, "other")};
    EXPECT_TRUE(c.acceptWatched(AudioDeviceSnapshot(5, devices_), watcher));
    EXPECT_FALSE(c.acceptWatched(AudioDeviceSnapshot(4, other), watcher)) << "an older revision";
    EXPECT_EQ(c.snapshot(), devices_);
    // Timeline: the list is accepted at 0 s and renewed at 11 s, so at 13 s it is only 2 s old.
    // The mismatching snapshot arrives at 13 s. At 24 s the renewal is 13 s old and the list is
    // stale; had the mismatch renewed it, it would be 11 s old and still fresh.
    clock_.advance(11);
    EXPECT_FALSE(c.acceptWatched(AudioDeviceSnapshot(5, devices_), watcher));
    clock_.advance(2);
    EXPECT_TRUE(c.isFresh()) << "the heartbeat renewed it";
    EXPECT_FALSE(c.acceptWatched(AudioDeviceSnapshot(5, other), watcher));
    clock_.advance(11);
    EXPECT_FALSE(c.isFresh()) << "the same revision with other devices renews nothing";
    EXPECT_EQ(c.snapshot(), devices_);
    // Revisions are compared within one watcher only: 1 replaces 5 here because the id differs.
    EXPECT_TRUE(c.acceptWatched(AudioDeviceSnapshot(1, other), Uuid::random())) << "a new watcher";
    EXPECT_EQ(c.snapshot(), other);
}

TEST_F(AudioDeviceSnapshotCacheTest, FailedListingsLeaveTheCacheAlone) {
    struct Row {
        std::string name;
        std::optional<std::filesystem::path> worker;
        double timeout;
    };
    const std::vector<Row> rows = {
        {"no worker", std::nullopt, 2},
        {"a snapshot object instead of a list", lister(R"({"protocolVersion":2,"revision":1,"devices":[]})"),
         2},
        {"not JSON", lister("devices"), 2},
        {"no line", lister(""), 2},
        {"too slow", lister(AudioInputDevice::encodeList(devices_), true), 0.3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = cache(row.worker);
        const double started = uptimeNow();
        EXPECT_FALSE(driver_.run(c.refresh(row.timeout, true)));
        // The longest timeout in the table is 2 s, so no failure may take noticeably longer than
        // its own limit.
        EXPECT_LT(uptimeNow() - started, 2.5);
        EXPECT_TRUE(c.snapshot().empty());
        EXPECT_EQ(c.revision(), 0u);
        // The lock is free again: the next refresh lists.
        EXPECT_FALSE(driver_.run(c.refresh(0.1, true)));
    }
}

TEST_F(AudioDeviceSnapshotCacheTest, TheBestDeviceFollowsTheRouteRulesAndPassesOverExcludedOnes) {
    auto c = cache(std::nullopt);
    c.accept({device(3, "mic", true), device(5, "usb"), device(7, "loop", false, true)}, std::nullopt);
    using application::NativeAudioDeviceCatalog::bestInputDevice;
    // A preferred uid beats the system default.
    EXPECT_EQ(bestInputDevice(c, std::nullopt, "usb", {})->audioDeviceID, 5u);
    EXPECT_EQ(bestInputDevice(c, std::nullopt, std::nullopt, {})->audioDeviceID, 3u) << "the default";
    EXPECT_EQ(bestInputDevice(c, std::nullopt, "usb", {5})->audioDeviceID, 3u) << "the preferred one failed";
    // With 3 and 5 excluded only the virtual 7 is left, and the answer is empty rather than 7.
    EXPECT_FALSE(bestInputDevice(c, std::nullopt, "mic", {3, 5})) << "virtual inputs are never chosen";
}

TEST_F(AudioDeviceSnapshotCacheTest, TheRealWorkerListsTheTestMicrophone) {
    ASSERT_FALSE(sharedServer().empty()) << missingServerMessage;
    auto c = cache(std::filesystem::path(VELL_APP_DIR) / "bin/VellNativeAudioWorker");
    // A wide bound: the sanitized worker can start slowly on a loaded machine.
    EXPECT_TRUE(driver_.run(c.refresh(15, true)));
    const auto devices = c.snapshot();
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [](const AudioInputDevice& d) {
        return d.uid == "vell_test_mic" && d.isSystemDefault;
    }));
}

} // namespace
} // namespace vell
