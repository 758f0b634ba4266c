#pragma once

#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vell::testing {

inline std::string workerPath() {
    return std::string(VELL_APP_DIR) + "/bin/VellNativeClipboardWorker";
}

// A selection of the test's own, so that tests running side by side never meet.
inline std::string privateSelection() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A fresh name for every call: a case that reused the previous case's selection could lose it
    // to the server stamping the previous owner's exit later than the new owner's claim.
    static int calls = 0;
    std::string name = std::string("VELL_TEST_") + test->test_suite_name() + "_" + test->name() + "_" +
                       std::to_string(getpid()) + "_" + std::to_string(++calls);
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name;
}

// Everything on a descriptor until end of file; fails the test past the deadline.
inline std::string readToEnd(int fd, double deadline) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const double remaining = deadline - uptimeNow();
        if (remaining <= 0) {
            ADD_FAILURE() << "output did not end in time";
            return text;
        }
        pollfd descriptor{fd, POLLIN, 0};
        if (poll(&descriptor, 1, static_cast<int>(remaining * 1000) + 1) <= 0) continue;
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return text;
        }
    }
}

struct WorkerRun {
    int status = -1;
    std::string output;
};

// Runs the real worker program to its end.
inline WorkerRun runWorker(std::vector<std::string> arguments,
                           std::optional<std::vector<std::string>> environment = std::nullopt) {
    ChildProcess::Options options;
    options.executable = workerPath();
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.pipeStandardOutput = true;
    ChildProcess worker(std::move(options));
    WorkerRun run;
    const double deadline = uptimeNow() + 60;
    run.output = readToEnd(worker.standardOutput(), deadline);
    const auto ended = worker.waitForExit(deadline);
    if (!ended) {
        ADD_FAILURE() << "the worker did not exit";
    } else if (ended->reason != ChildProcess::Termination::Reason::exit) {
        ADD_FAILURE() << "the worker ended by signal " << ended->status;
    } else {
        run.status = ended->status;
    }
    return run;
}

// The test's own selection owner (Peers/ScriptedSelectionOwner.cpp), running until finish().
class ScriptedSelectionOwner {
  public:
    struct Report {
        std::vector<std::string> requests;
        bool stillOwner = false;
        std::size_t chunks = 0;
    };

    ScriptedSelectionOwner(const std::string& selection, std::vector<std::string> script)
        : process_(options(selection, std::move(script))), reader_(process_.standardOutput()) {
        WorkerPipeIO::configure(process_.standardOutput());
        EXPECT_EQ(reader_.readLine(uptimeNow() + 30, 4096), "ready");
    }

    // Waits until a "stall" target was asked for and left unanswered.
    bool waitUntilStalled(double deadline) {
        return reader_.readLine(deadline, 64) == "stalled";
    }

    // Ends the owner and says what it was asked for.
    Report finish() {
        process_.takeStandardInput();
        Report report;
        const double deadline = uptimeNow() + 30;
        std::string requests = reader_.readLine(deadline, 1 << 20);
        while (requests == "stalled") requests = reader_.readLine(deadline, 1 << 20);
        std::size_t start = requests.find(' ');
        while (start != std::string::npos) {
            const std::size_t end = requests.find(' ', start + 1);
            report.requests.push_back(requests.substr(start + 1, end - start - 1));
            start = end;
        }
        report.stillOwner = reader_.readLine(deadline, 64) == "owner yes";
        report.chunks = std::stoul(reader_.readLine(deadline, 64).substr(7));
        return report;
    }

  private:
    static ChildProcess::Options options(const std::string& selection, std::vector<std::string> script) {
        ChildProcess::Options options;
        options.executable = std::string(VELL_TEST_BIN_DIR) + "/ScriptedSelectionOwner";
        options.arguments = {selection};
        options.arguments.insert(options.arguments.end(), script.begin(), script.end());
        options.pipeStandardInput = true;
        options.pipeStandardOutput = true;
        return options;
    }

    ChildProcess process_;
    WorkerLineReader reader_;
};

} // namespace vell::testing
