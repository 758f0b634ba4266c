#pragma once

#include "Base/Async/ManualExecutor.hpp"
#include "Base/Async/ManualTimerService.hpp"
#include "Base/Async/Sleep.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Clock.hpp"
#include "Capture/MicrophoneRoute.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vell::testing {

// Fake time for the main-thread flows: the uptime clock and the pause timers move together, in
// exact binary steps, and the manual executor runs everything due after each step.
struct CaptureTimeline {
    static constexpr double step = 1.0 / 128.0;
    ManualExecutor executor;
    ManualTimerService timers; // the continuous clock of the pauses
    ManualClock clock{1000.0};
    double start = clock.uptime();

    double elapsed() const { return clock.uptime() - start; }

    void settle() { executor.runUntilIdle(); }

    // Moves time forward until `done()` holds or `limit` seconds have passed in all.
    template <typename Done> void runUntil(Done done, double limit = 120.0) {
        settle();
        while (!done() && elapsed() < limit) {
            clock.advance(step);
            timers.advance(step);
            settle();
        }
    }

    void runFor(double seconds) {
        const double until = elapsed() + seconds;
        runUntil([&] { return elapsed() >= until; });
    }

    template <typename T> void runToCompletion(const Task<T>& task, double limit = 120.0) {
        spawn(executor, task);
        runUntil([&] { return task.isDone(); }, limit);
    }

    // The machine sleeps: the continuous clock runs on, the uptime clock does not.
    void systemSleep(double seconds) {
        clock.sleepFor(seconds);
        timers.advance(seconds);
        settle();
    }
};

inline MicrophoneRoute route(std::uint32_t id, std::string name,
                             std::optional<std::string> uid = std::nullopt, bool isDefault = false,
                             bool isBluetooth = false, bool isAvailable = true, bool isBuiltIn = false) {
    return MicrophoneRoute(id, std::move(name), isDefault, false, isBuiltIn, std::move(uid), isBluetooth,
                           isAvailable);
}

// A start failure of the scripted recorder; `attempt` tells which start threw it.
struct ScriptedStartFailure : std::runtime_error {
    explicit ScriptedStartFailure(int attempt, bool retryable = true)
        : std::runtime_error("start " + std::to_string(attempt) + " failed"), attempt(attempt),
          retryable(retryable) {}
    int attempt;
    bool retryable;
};

// Stands in for the application's microphone recorder, which needs the audio worker and a real
// device: device lists, starts and stops follow the test's script, and every call is logged with
// the fake time at which it happened.
class ScriptedRecorder {
  public:
    struct StartOutcome {
        double seconds = 0.05; // how long the start takes (never longer than its time-out)
        bool succeeds = false;
        bool retryable = true;
    };

    explicit ScriptedRecorder(CaptureTimeline& timeline) : timeline_(timeline) {}

    std::vector<MicrophoneRoute> routes; // what the next device list shows
    double snapshotSeconds = 0;          // how long reading the device list takes
    std::function<StartOutcome(const MicrophoneRoute&)> script = [](const MicrophoneRoute&) {
        return StartOutcome{};
    };
    std::vector<std::string> log;
    std::vector<double> startTimeouts;
    std::vector<double> startTimes; // elapsed seconds at each start
    int starts = 0;
    int retires = 0;

    Task<std::vector<MicrophoneRoute>> snapshot(double secondsLeft) {
        record("snapshot");
        lastSecondsLeft = secondsLeft;
        if (snapshotSeconds > 0) {
            co_await sleep(timeline_.timers, snapshotSeconds);
        }
        co_return routes;
    }

    Task<void> start(MicrophoneRoute route, double timeout) {
        ++starts;
        record("start " + route.name);
        startTimeouts.push_back(timeout);
        startTimes.push_back(timeline_.elapsed());
        const StartOutcome outcome = script(route);
        co_await sleep(timeline_.timers, std::min(outcome.seconds, timeout));
        if (!outcome.succeeds) {
            throw ScriptedStartFailure(starts, outcome.retryable);
        }
    }

    void retire() {
        ++retires;
        record("retire");
    }

    void record(std::string entry) { log.push_back(std::move(entry)); }

    double lastSecondsLeft = -1;

  private:
    CaptureTimeline& timeline_;
};

} // namespace vell::testing
