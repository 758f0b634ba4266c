/*
 * Runs the real worker program against a scripted selection owner and checks its exit status and
 * what it prints. A case picks a private selection, starts the owner, whose constructor returns
 * only after its ready line, runs the worker to its end and decodes the one line it wrote. Calling
 * finish() then stops the owner and yields its record of requests, so it has to follow the
 * worker's run. The statuses expected are 0 with a snapshot, 64 for a wrong argument count, 65 for
 * refused or oversized content, 66 for an owner that changed and 69 without a display; a failing
 * run must print nothing.
 */
#include "ClipboardWorkerHarness.hpp"
#include "SelectionPattern.hpp"

#include "Protocols/ClipboardSnapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace vell::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Targets the worker must not ask for even when an owner lists them. TARGETS is left out on
// purpose, as it has to be the first request.
const std::vector<std::string> kMetaTargets{"INCR",   "TIMESTAMP",        "MULTIPLE",       "SAVE_TARGETS",
                                            "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};

// The environment of this process without DISPLAY.
std::vector<std::string> environmentWithoutDisplay() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The equals sign is part of the match, so only the variable with exactly this name is
        // dropped.
        if (std::string_view(*entry).starts_with("DISPLAY=")) continue;
        entries.emplace_back(*entry);
    }
    return entries;
}

// The one item the worker wrote, checked to be a whole line.
ClipboardSnapshot::Item onlyItem(const WorkerRun& run) {
    // These checks are EXPECT because ASSERT returns without a value, which a function returning
    // an item cannot do. Decoding therefore goes on after a failed check.
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.output.ends_with('\n'));
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1);
    const ClipboardSnapshot snapshot = ClipboardSnapshot::decode(run.output.substr(0, run.output.size() - 1));
    EXPECT_EQ(snapshot.items.size(), 1u);
    // An empty snapshot has already failed the size check; the default item avoids calling front()
    // on an empty vector.
    return snapshot.items.empty() ? ClipboardSnapshot::Item{} : snapshot.items.front();
}

TEST(ClipboardWorkerTest, StatusesBeforeAnyPasteboardIsRead) {
    // The argument count is checked before the display is looked for: 64 even without one.
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    for (const Case& c : {Case{{}, 64}, Case{{"CLIPBOARD", "PRIMARY"}, 64}, Case{{"CLIPBOARD"}, 69}}) {
        SCOPED_TRACE(c.arguments.size());
        const WorkerRun run = runWorker(c.arguments, environmentWithoutDisplay());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, "");
    }
}

TEST(ClipboardWorkerTest, SelectionWithoutOwnerGivesEmptySnapshot) {
    const WorkerRun run = runWorker({privateSelection()});
    EXPECT_EQ(run.status, 0);
    // No owner counts as success with zero items, so the raw text is compared; onlyItem() would
    // demand one item.
    EXPECT_EQ(run.output, "{\"items\":[]}\n");
}

TEST(ClipboardWorkerTest, ReadsEveryContentTargetAndAsksForNothingElse) {
    // 32 content targets beside the meta ones (which the owner lists too) are within the limit;
    // a reply of atoms is no content and is left out.
    const std::string selection = privateSelection();
    std::vector<std::string> script;
    // Sizes run from 0 bytes for text/t0 to 1110 for text/t30, so a type with empty content must
    // still appear in the snapshot.
    for (int i = 0; i < 31; ++i)
        script.push_back("text/t" + std::to_string(i) + "=bytes:" + std::to_string(i * 37));
    script.push_back("application/x-count=atom");
    ScriptedSelectionOwner owner(selection, script);

    const ClipboardSnapshot::Item item = onlyItem(runWorker({selection}));
    // The 31 values are the text types, including the empty one; the atom reply is the 32nd
    // content target and must be missing here.
    ASSERT_EQ(item.values.size(), 31u);
    for (int i = 0; i < 31; ++i) {
        const std::string type = "text/t" + std::to_string(i);
        EXPECT_EQ(item.values.at(type), selectionPattern(type, static_cast<std::size_t>(i * 37))) << type;
    }

    const auto report = owner.finish();
    EXPECT_TRUE(report.stillOwner);
    ASSERT_FALSE(report.requests.empty());
    EXPECT_EQ(report.requests.front(), "TARGETS");
    for (const std::string& request : report.requests) {
        EXPECT_EQ(std::find(kMetaTargets.begin(), kMetaTargets.end(), request), kMetaTargets.end())
            << request;
    }
    // 1 for TARGETS, 31 text types and 1 for application/x-count, which has to be requested before
    // its reply shows that it holds atoms.
    EXPECT_EQ(report.requests.size(), 33u); // TARGETS and each listed type once
}

TEST(ClipboardWorkerTest, TypeLimits) {
    struct Case {
        const char* what;
        int types;
        std::size_t nameBytes;
        int status;
    };
    for (const Case& c :
         {Case{"33 types", 33, 4, 65}, Case{"256-byte name", 2, 256, 0}, Case{"257-byte name", 2, 257, 65}}) {
        SCOPED_TRACE(c.what);
        const std::string selection = privateSelection();
        std::vector<std::string> script;
        std::vector<std::string> names;
        for (int i = 0; i < c.types; ++i) {
            std::string name = "t" + std::to_string(i);
            // Only the last name is padded, and in front, so the number at its end keeps it
            // distinct: 256 bytes is 254 x's and t1. The subtraction is unsigned, so nameBytes
            // must not be below the length of the unpadded name.
            if (i == c.types - 1) name = std::string(c.nameBytes - name.size(), 'x') + name;
            names.push_back(name);
            script.push_back(name + "=bytes:3");
        }
        ScriptedSelectionOwner owner(selection, script);
        const WorkerRun run = runWorker({selection});
        EXPECT_EQ(run.status, c.status);
        if (c.status == 0) {
            const auto item = onlyItem(run);
            EXPECT_EQ(item.values.size(), names.size());
            EXPECT_EQ(item.values.at(names.back()), selectionPattern(names.back(), 3));
        } else {
            EXPECT_EQ(run.output, "");
        }
        EXPECT_TRUE(owner.finish().stillOwner);
    }
}

TEST(ClipboardWorkerTest, DataBudgetCountsEveryByteAcrossTargetsAndIncrementalTransfers) {
    struct Case {
        const char* what;
        std::vector<std::string> script;
        int status;
        std::size_t mostChunks; // INCR chunks with data the owner may have sent
    };
    // The budget is 2097152 bytes: 1000000 + 1000000 + 97152 fills it exactly, and 97153 in the
    // last place exceeds it by one. A 1000000-byte transfer in 65536-byte chunks takes 16. In the
    // third case a and c leave 1000000, so an announcement of 1000001 must be refused before any
    // chunk is sent. In the last one 1097152 bytes remain after a; 16 chunks carry 1048576 and the
    // 17th crosses the limit.
    const std::vector<Case> cases{
        {"exactly the budget, one target by INCR",
         {"a=bytes:1000000", "b=incr:1000000:65536", "c=bytes:97152"},
         0,
         16},
        {"one byte more in a plain reply",
         {"a=bytes:1000000", "b=incr:1000000:65536", "c=bytes:97153"},
         65,
         16},
        {"one byte more, announced by INCR",
         {"a=bytes:1000000", "c=bytes:97152", "b=incr:1000001:65536"},
         65,
         0},
        // The announced size is only a lower bound: the bytes are counted as they come.
        {"more than announced by INCR", {"a=bytes:1000000", "b=incr:3000000:65536:0"}, 65, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string selection = privateSelection();
        ScriptedSelectionOwner owner(selection, c.script);
        const WorkerRun run = runWorker({selection});
        EXPECT_EQ(run.status, c.status);
        if (c.status == 0) {
            const auto item = onlyItem(run);
            std::size_t total = 0;
            for (const auto& [type, bytes] : item.values) {
                // The pattern is built to the length received, so this line proves content only; a
                // shortened value is caught by the total below.
                EXPECT_EQ(bytes, selectionPattern(type, bytes.size())) << type;
                total += bytes.size();
            }
            EXPECT_EQ(total, ClipboardSnapshot::maximumBytes);
            EXPECT_EQ(item.values.size(), 3u);
        } else {
            EXPECT_EQ(run.output, "");
        }
        const auto report = owner.finish();
        EXPECT_LE(report.chunks, c.mostChunks);
        EXPECT_TRUE(report.stillOwner);
    }
}

TEST(ClipboardWorkerTest, MissingDataAndChangesRefuseTheSnapshot) {
    struct Case {
        const char* what;
        std::vector<std::string> script;
        int status;
    };
    const std::vector<Case> cases{
        {"a listed type is refused", {"a=bytes:10", "b=refuse", "c=bytes:10"}, 65},
        {"the type list is refused", {"--refuse-targets", "a=bytes:10"}, 65},
        {"the owner takes the selection again during the read",
         {"a=bytes:10", "b=retake:10", "c=bytes:10"},
         66},
        // Its window goes with it: the request it left unanswered must not hold the worker.
        {"the owner quits without answering", {"a=bytes:10", "b=vanish", "c=bytes:10"}, 66},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string selection = privateSelection();
        ScriptedSelectionOwner owner(selection, c.script);
        const WorkerRun run = runWorker({selection});
        EXPECT_EQ(run.status, c.status);
        // Target a can be served in full before b fails, yet nothing of it may be printed: a
        // snapshot is whole or absent.
        EXPECT_EQ(run.output, "");
    }
}

TEST(ClipboardWorkerTest, ParentDeathEndsWorkerWaitingOnStalledOwner) {
    const std::string selection = privateSelection();
    ScriptedSelectionOwner owner(selection, {"a=bytes:10", "b=stall"});
    // The worker is orphaned when its parent dies; as subreaper this process inherits it and can
    // see how it ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    ChildProcess::Options options;
    options.executable = std::string(VELL_TEST_BIN_DIR) + "/ParentStandIn";
    options.arguments = {workerPath(), selection};
    options.pipeStandardOutput = true;
    ChildProcess parent(std::move(options));
    WorkerPipeIO::configure(parent.standardOutput());
    WorkerLineReader reader(parent.standardOutput());
    const pid_t worker = std::stoi(reader.readLine(uptimeNow() + 30, 64));
    // A pidfd stays tied to this one process even if its number is reused, and it polls readable
    // once the process ends.
    const int workerFd = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
    ASSERT_GE(workerFd, 0);

    // The worker has reached the stalled conversion (so its parent watchdog runs, started before
    // any read); check it is still waiting there.
    ASSERT_TRUE(owner.waitUntilStalled(uptimeNow() + 60)) << "the worker never asked for the stalled target";
    pollfd descriptor{workerFd, POLLIN, 0};
    // A zero timeout makes this a plain look: 0 means the worker is still running.
    ASSERT_EQ(poll(&descriptor, 1, 0), 0) << "the worker ended while its parent lived";

    parent.kill();
    ASSERT_TRUE(parent.waitForExit(uptimeNow() + 30));
    // The clock starts once the parent has been seen to exit, so the time taken to end it is not
    // charged to the worker.
    const double died = uptimeNow();
    ASSERT_EQ(poll(&descriptor, 1, 10'000), 1) << "the worker outlived its parent";
    // Checked every second: about two seconds at most; the margin is for loaded machines.
    EXPECT_LT(uptimeNow() - died, 5.0);
    siginfo_t info{};
    // waitid works only on a child of this process, which the orphaned worker became through the
    // subreaper setting.
    ASSERT_EQ(waitid(P_PIDFD, static_cast<id_t>(workerFd), &info, WEXITED), 0);
    // The worker must leave by its own exit with status 0, not be ended by a signal.
    EXPECT_EQ(info.si_code, CLD_EXITED);
    EXPECT_EQ(info.si_status, 0);
    close(workerFd);

    const auto report = owner.finish();
    // The exact list also shows that the worker asked for b once and did not repeat the request
    // while it was stalled.
    EXPECT_EQ(report.requests, (std::vector<std::string>{"TARGETS", "a", "b"}));
}

} // namespace
} // namespace vell::testing
