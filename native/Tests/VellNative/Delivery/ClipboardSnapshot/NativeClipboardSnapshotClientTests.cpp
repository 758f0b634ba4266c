#include "Delivery/NativeClipboardSnapshotClient.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Base/Clock.hpp"
#include "VellNative/NativeTestSupport.hpp"
#include "VellNativeClipboardWorker/ClipboardWorkerHarness.hpp"
#include "VellNativeClipboardWorker/SelectionPattern.hpp"
#include "Clipboard/PasteboardWriter.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace vell {
namespace {

using test::TemporaryFolder;

const std::string kScriptedWorker = std::string(VELL_TEST_BIN_DIR) + "/ScriptedClipboardWorker";
const std::string kRealWorker = std::string(VELL_APP_DIR) + "/bin/VellNativeClipboardWorker";

// For tests about what the worker answers rather than about the time limits: a worker started
// under the sanitizers on a loaded machine can take longer than the real limits allow.
const NativeClipboardSnapshotClient::Bounds kWideBounds{.operation = 12, .read = 11.75};

// Drives one snapshot call on a private main context until it finishes.
std::optional<ClipboardSnapshot> take(const NativeClipboardSnapshotClient& client, const std::string& name,
                                      bool cancelFirst = false, PasteboardWriter* served = nullptr) {
    GMainContext* context = g_main_context_new();
    std::optional<ClipboardSnapshot> result;
    {
        if (served != nullptr) served->attach(context);
        MainExecutor executor(context);
        Task<std::optional<ClipboardSnapshot>> call = client.snapshot(name);
        if (cancelFirst) call.cancel();
        spawn(executor, call);
        const double deadline = uptimeNow() + 20;
        while (!call.isDone() && uptimeNow() < deadline) {
            if (!g_main_context_iteration(context, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(call.isDone()) << "the snapshot call did not finish";
        if (!call.isDone()) {
            // Never leave the call running past the executor and context it runs on.
            call.cancel();
            while (!call.isDone())
                if (!g_main_context_iteration(context, FALSE))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            result = call.result();
        }
        if (served != nullptr) served->attach(nullptr);
    }
    g_main_context_unref(context);
    return result;
}

// The scripted worker's pid from its marker file, or 0 when it never started.
pid_t startedPid(const std::filesystem::path& marker) {
    const std::string text = test::readFile(marker);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// True once the process is gone (reaped), polling with a wide deadline.
bool processEnds(pid_t pid) {
    const double deadline = uptimeNow() + 10;
    while (uptimeNow() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

ClipboardSnapshot textSnapshot() {
    ClipboardSnapshot::Item item;
    item.values["UTF8_STRING"] = {'h', 'e', 'l', 'l', 'o'};
    return ClipboardSnapshot({item});
}

TEST(NativeClipboardSnapshotClient, ScriptedWorkerAnswers) {
    struct Case {
        std::string mode;
        std::optional<ClipboardSnapshot> expected;
    };
    const std::size_t wire = ClipboardSnapshot::maximumWireBytes;
    const std::vector<Case> cases = {
        {"text", textSnapshot()},
        // An empty list is a snapshot (the restore then empties the clipboard), not a failure.
        {"empty", ClipboardSnapshot()},
        {"items:16", ClipboardSnapshot(std::vector<ClipboardSnapshot::Item>(16))},
        {"items:17", std::nullopt},
        {"line:" + std::to_string(wire), ClipboardSnapshot()},
        {"line:" + std::to_string(wire + 1), std::nullopt},
        {"garbage", std::nullopt},
        {"exit", std::nullopt},
        // A late answer inside the read deadline still counts.
        {"delay:600", textSnapshot()},
    };
    const NativeClipboardSnapshotClient client(kScriptedWorker, kWideBounds);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TemporaryFolder folder;
        const auto marker = folder / "started";
        EXPECT_EQ(take(client, c.mode + "@" + marker.string()), c.expected);
        const pid_t pid = startedPid(marker);
        ASSERT_NE(pid, 0);
        EXPECT_TRUE(processEnds(pid));
    }
}

TEST(NativeClipboardSnapshotClient, WorkerIsKilledOnEveryExitIncludingSuccess) {
    for (const std::string mode : {"linger", "hang"}) {
        SCOPED_TRACE(mode);
        // The hang must meet the real read limit; the linger only has to answer.
        const NativeClipboardSnapshotClient client(
            kScriptedWorker, mode == "linger" ? kWideBounds : NativeClipboardSnapshotClient::Bounds{});
        TemporaryFolder folder;
        const auto marker = folder / "started";
        const double start = uptimeNow();
        const auto result = take(client, mode + "@" + marker.string());
        EXPECT_EQ(result.has_value(), mode == "linger");
        // Both sleep 30 s: only the kill can end them this early.
        EXPECT_LT(uptimeNow() - start, 15);
        const pid_t pid = startedPid(marker);
        ASSERT_NE(pid, 0);
        EXPECT_TRUE(processEnds(pid));
    }
}

TEST(NativeClipboardSnapshotClient, MemoryMonitorKillsARunawayWorker) {
    // Both answer after 900 ms, inside the read deadline; only the one past 128 MiB is killed
    // before it can.
    const NativeClipboardSnapshotClient client(kScriptedWorker, kWideBounds);
    for (const auto& [mode, answers] :
         {std::pair{"allocate:16:900", true}, std::pair{"allocate:200:900", false}}) {
        SCOPED_TRACE(mode);
        TemporaryFolder folder;
        EXPECT_EQ(take(client, std::string(mode) + "@" + (folder / "started").string()).has_value(), answers);
    }
}

TEST(NativeClipboardSnapshotClient, LaunchFailuresAndEarlyCancellationGiveNoSnapshot) {
    TemporaryFolder folder;
    const auto marker = folder / "started";
    EXPECT_EQ(take(NativeClipboardSnapshotClient(folder / "absent"), "text@" + marker.string()),
              std::nullopt);

    EXPECT_EQ(take(NativeClipboardSnapshotClient(kScriptedWorker), "text@" + marker.string(), true),
              std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a cancelled call started the worker";

    // The default location is beside the running program (here the test folder, which holds none).
    EXPECT_EQ(NativeClipboardSnapshotClient().workerURL(),
              std::filesystem::path(VELL_TEST_BIN_DIR) / "VellNativeClipboardWorker");
}

TEST(NativeClipboardSnapshotClient, RealWorkerSnapshotsAnotherClientsSelection) {
    const std::string selection = testing::privateSelection();
    testing::ScriptedSelectionOwner owner(selection, {"UTF8_STRING=bytes:64", "image/png=bytes:1000"});
    const auto snapshot = take(NativeClipboardSnapshotClient(kRealWorker, kWideBounds), selection);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->items.size(), 1u);
    EXPECT_EQ(snapshot->items[0].values.at("UTF8_STRING"), testing::selectionPattern("UTF8_STRING", 64));
    EXPECT_EQ(snapshot->items[0].values.at("image/png"), testing::selectionPattern("image/png", 1000));
    owner.finish();
}

TEST(NativeClipboardSnapshotClient, MainLoopAnswersTheWorkerForOurOwnClipboard) {
    // The worker asks this process for its own clipboard while the call waits: only a main loop
    // that keeps turning can answer it.
    const std::string selection = testing::privateSelection();
    const auto pasteboard = PasteboardWriter::open(selection);
    ASSERT_TRUE(pasteboard->writeText("dictated"));
    const auto snapshot =
        take(NativeClipboardSnapshotClient(kRealWorker, kWideBounds), selection, false, pasteboard.get());
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->items.size(), 1u);
    EXPECT_EQ(snapshot->items[0].values.at("UTF8_STRING"),
              std::vector<std::uint8_t>({'d', 'i', 'c', 't', 'a', 't', 'e', 'd'}));
}

} // namespace
} // namespace vell
