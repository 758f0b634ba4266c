#pragma once

#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/Clock.hpp"
#include "Base/VellError.hpp"
#include "Capture/MicrophoneRoute.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vell::MicrophoneCaptureStartup {

enum class FailureCase { noInput };

// No usable microphone. The caller shows its own text for it.
class Failure : public CaseError<Failure, FailureCase> {
  public:
    explicit Failure(FailureCase c = FailureCase::noInput)
        : CaseError(c, "No usable microphone was found.") {}
};

// What the caller supplies to one start-up. Every function is called on the caller's executor.
struct Options {
    std::optional<std::string> preferredName;
    std::optional<std::string> preferredUID;
    std::set<std::uint32_t> excluding; // identifiers never to select
    double budget = 0;                 // seconds for the whole call, on the uptime clock
    double retryDelay = 0;             // the longest pause between passes
    double bluetoothWindow = 0;        // grace for a preferred Bluetooth route that is still connecting

    std::function<bool()> isCurrent;
    // A fresh route list; the argument is the time left in seconds, never negative.
    std::function<Task<std::vector<MicrophoneRoute>>(double secondsLeft)> snapshot;
    // Starts capture on the route within the time-out; returns when capture runs.
    std::function<Task<void>(MicrophoneRoute route, double timeoutSeconds)> start;
    // Undoes a failed or abandoned start.
    std::function<void()> retire;
    std::function<bool(std::exception_ptr error)> isRetryable;
    // A route was just excluded after its second failure.
    std::function<void(const MicrophoneRoute& route)> onUnavailable;
    // A pause before the next pass; numbers count 1, 2, 3... over every kind of retry.
    std::function<void(int retryNumber)> onRetry;
};

// Opens the microphone: selects a route from a fresh list on every pass, starts it, and on a
// retryable failure retires the start and tries again after a pause, until the budget is spent.
// A route that fails twice is excluded; at most three non-Bluetooth starts are made. A preferred
// Bluetooth route still connecting gets a grace window, and its starts are never counted.
// The budget runs on `clock`'s uptime; the pauses on `pauses` (the continuous clock).
// Throws Failure, the start's own error, or CancellationError.
Task<MicrophoneRoute> open(Options options, const Clock& clock, TimerService& pauses);

} // namespace vell::MicrophoneCaptureStartup
