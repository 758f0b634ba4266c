#include "DataStoreTestSupport.hpp"

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>

namespace vell {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// One step the child announced: what it does to the list of ids (newest first).
struct Step {
    char kind = 0;
    std::optional<Uuid> id;
    std::optional<std::int64_t> limit;

    std::vector<Uuid> applied(std::vector<Uuid> ids) const {
        if (kind == 'A') {
            if (std::find(ids.begin(), ids.end(), *id) != ids.end()) return ids;
            ids.insert(ids.begin(), *id);
            if (limit)
                ids.resize(std::min<std::size_t>(
                    ids.size(), static_cast<std::size_t>(std::max<std::int64_t>(*limit, 1))));
        } else if (kind == 'T') {
            ids.resize(std::min<std::size_t>(ids.size(), static_cast<std::size_t>(*limit < 2 ? 1 : *limit)));
        } else if (kind == 'D') {
            std::erase(ids, *id);
        }
        return ids;
    }

    static Step parse(const std::string& line) {
        std::istringstream in(line);
        Step step;
        std::string first;
        std::string second;
        in >> step.kind >> first >> second;
        if (step.kind == 'A') {
            step.id = Uuid::parse(first);
            if (second != "-") step.limit = std::stoll(second);
        } else if (step.kind == 'T') {
            step.limit = std::stoll(first);
        } else if (step.kind == 'D') {
            step.id = Uuid::parse(first);
        }
        return step;
    }
};

std::vector<Uuid> idsOf(const std::vector<TranscriptRecord>& records) {
    std::vector<Uuid> ids;
    for (const auto& r : records)
        ids.push_back(r.id());
    return ids;
}

// Reads whole lines from the child's stdout; false at end of input or when the deadline passes.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    bool next(std::string& line, double deadline) {
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return true;
            }
            const double left = deadline - uptimeNow();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    std::string buffer_;
};

int cycles() {
    if (const char* value = std::getenv("VELL_HISTORY_CRASH_CYCLES")) return std::max(1, std::atoi(value));
    return 100;
}

// A child appends, trims and deletes until it is killed at a random moment; then the files must
// be consistent and hold everything it had acknowledged.
TEST(HistoryCrash, KilledWriterLosesNothingAcknowledged) {
    TemporaryFolder home;
    const fs::path folder = home.path() / "native";
    std::mt19937_64 random(std::random_device{}());
    std::vector<Uuid> model;
    int cyclesWithSteps = 0;
    int cyclesCutMidStep = 0;

    for (int cycle = 0; cycle < cycles(); ++cycle) {
        ChildProcess::Options options;
        options.executable = std::string(VELL_TEST_BIN_DIR) + "/VellHistoryCrashChild";
        options.arguments = {folder.string(), std::to_string(random()), std::to_string(1000.0 * (cycle + 1))};
        options.pipeStandardOutput = true;
        ChildProcess child(std::move(options));
        LineReader reader(child.standardOutput());

        std::string line;
        ASSERT_TRUE(reader.next(line, uptimeNow() + 30)) << "the child did not start, cycle " << cycle;
        ASSERT_EQ(line, "S");

        std::optional<Step> pending;
        int steps = 0;
        bool ok = true;
        const auto take = [&](const std::string& text) {
            if (text == "K") {
                ok = ok && pending.has_value();
                if (pending) model = pending->applied(model);
                pending.reset();
                ++steps;
            } else {
                ok = ok && !pending.has_value();
                pending = Step::parse(text);
            }
        };
        // Let a few steps complete, then kill at a random moment of the next one (or just after).
        const int acknowledgedBeforeKill = static_cast<int>(random() % 4);
        while (steps < acknowledgedBeforeKill && reader.next(line, uptimeNow() + 30))
            take(line);
        if (reader.next(line, uptimeNow() + 30)) take(line);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 25000));
        child.kill();
        while (reader.next(line, uptimeNow() + 30))
            take(line);
        ASSERT_TRUE(ok) << "the child's lines are out of order, cycle " << cycle;
        ASSERT_TRUE(child.waitForExit(uptimeNow() + 30));
        cyclesWithSteps += steps > 0;
        cyclesCutMidStep += pending.has_value();

        auto store = VellDataStore::create(folder);
        const std::vector<Uuid> found = idsOf(runTask(store->history()));
        const bool asAcknowledged = found == model;
        const bool withPending = pending && found == pending->applied(model);
        ASSERT_TRUE(asAcknowledged || withPending) << "cycle " << cycle << ": history holds " << found.size()
                                                   << " entries, the child acknowledged " << model.size();
        EXPECT_FALSE(fs::exists(folder / "history-pruning.json"));
        if (fs::exists(folder / "history.json")) {
            // The backup is the history, or the history before its newest append.
            const std::string bytes = readFile(folder / "history-backup.json");
            const fs::path probe = home.path() / "probe";
            fs::create_directories(probe);
            writeFile(probe / "history.json", bytes);
            const auto backupIds = idsOf(runTask(VellDataStore::create(probe)->history()));
            const bool same = backupIds == found;
            const bool oneBehind =
                !found.empty() && backupIds == std::vector<Uuid>(found.begin() + 1, found.end());
            EXPECT_TRUE(same || oneBehind) << "cycle " << cycle;
            fs::remove_all(probe);
        }
        model = found;
    }
    // The kills must have landed both between and inside steps to mean anything.
    EXPECT_GT(cyclesWithSteps, cycles() / 4);
    EXPECT_GT(cyclesCutMidStep, cycles() / 4);
}

} // namespace
} // namespace vell
