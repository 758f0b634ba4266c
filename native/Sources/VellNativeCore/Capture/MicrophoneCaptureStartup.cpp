/*
 * Runs a loop of passes that each take a fresh route list, pick a route and try to start it, until
 * one start succeeds or a limit is reached. Failure counts and first-seen times live in maps local
 * to the call, so nothing carries over to the next one. Cancellation and loss of currency are
 * tested again after the snapshot and the start, since either may change while the coroutine is
 * suspended.
 */
#include "Capture/MicrophoneCaptureStartup.hpp"

#include "Base/Async/Sleep.hpp"
#include "Base/CancellationError.hpp"

#include <algorithm>
#include <map>

namespace vell::MicrophoneCaptureStartup {
namespace {

// Counts and grace times are kept by UID where there is one, so they follow a device whose numeric
// id differs between two snapshots.
std::string routeKey(const MicrophoneRoute& route) {
    return route.uid ? *route.uid : "id:" + std::to_string(route.id);
}

// The route the user asked for, when it is a Bluetooth device that is listed but not yet usable.
const MicrophoneRoute* connectingPreferredBluetooth(const std::vector<MicrophoneRoute>& routes,
                                                    const Options& options) {
    for (const auto& route : routes) {
        if (!route.isBluetooth || route.isAvailable || route.isVirtual) {
            continue;
        }
        // Just one criterion applies: with a preferred UID given, neither the name nor the default
        // flag is looked at.
        const bool preferred = options.preferredUID    ? route.uid == options.preferredUID
                               : options.preferredName ? route.name == *options.preferredName
                                                       : route.isDefault;
        if (preferred) {
            return &route;
        }
    }
    return nullptr;
}

} // namespace

Task<MicrophoneRoute> open(Options options, const Clock& clock, TimerService& pauses) {
    const double entry = clock.uptime();
    const double deadline = entry + options.budget;
    // A zero or negative budget ends here, before any callback runs; the negated test also catches
    // NaN.
    if (!(deadline > entry)) {
        throw Failure(FailureCase::noInput);
    }

    std::set<std::uint32_t> excludedIDs = options.excluding;
    std::set<std::string> excludedUIDs;
    std::map<std::string, int> failures;
    std::map<std::string, double> bluetoothFirstSeen;
    int attempts = 0;
    int emptyPasses = 0;
    int retryNumber = 1;
    // Running out of time before any start has failed therefore reports noInput; later it reports
    // the latest failure.
    std::exception_ptr lastError = std::make_exception_ptr(Failure(FailureCase::noInput));

    const auto spent = [&] { return clock.uptime() >= deadline; };
    const auto pauseSeconds = [&] {
        return std::min(std::max(deadline - clock.uptime(), 0.0), options.retryDelay);
    };

    for (;;) {
        if (spent()) {
            std::rethrow_exception(lastError);
        }
        co_await checkCancellation();
        if (!options.isCurrent()) {
            throw CancellationError();
        }
        if (spent()) {
            std::rethrow_exception(lastError);
        }

        std::vector<MicrophoneRoute> routes =
            co_await options.snapshot(std::max(deadline - clock.uptime(), 0.0));
        // Filtered by UID because a device excluded earlier may be listed again under another id,
        // which excludedIDs would not catch.
        std::erase_if(routes,
                      [&](const MicrophoneRoute& r) { return r.uid && excludedUIDs.contains(*r.uid); });

        co_await checkCancellation();
        if (!options.isCurrent()) {
            throw CancellationError();
        }
        // Measured after the snapshot, which has used up part of the budget; the start below gets
        // no more than this.
        const double timeLeft = deadline - clock.uptime();
        if (timeLeft <= 0) {
            std::rethrow_exception(lastError);
        }

        // Give a preferred Bluetooth microphone that is still connecting its window before
        // falling back to another one.
        if (const MicrophoneRoute* connecting = connectingPreferredBluetooth(routes, options);
            connecting && connecting->uid) {
            const double now = clock.uptime();
            // try_emplace keeps the first time, so later passes do not renew the window. With a
            // window of 5 and a first sighting at 100, a pass at 104 waits and one at 105 goes on
            // to select.
            const double firstSeen = bluetoothFirstSeen.try_emplace(*connecting->uid, now).first->second;
            if (now - firstSeen < options.bluetoothWindow) {
                options.onRetry(retryNumber);
                co_await sleep(pauses, pauseSeconds());
                ++retryNumber;
                continue;
            }
        }

        const std::optional<MicrophoneRoute> selected =
            MicrophoneRoute::select(routes, options.preferredName, options.preferredUID, excludedIDs);
        if (!selected) {
            lastError = std::make_exception_ptr(Failure(FailureCase::noInput));
            // Two empty passes are followed by a pause and the third gives up. A failed start sets
            // the count back to 0.
            if (emptyPasses >= 2) {
                std::rethrow_exception(lastError);
            }
            options.onRetry(retryNumber);
            co_await sleep(pauses, pauseSeconds());
            ++emptyPasses;
            ++retryNumber;
            continue;
        }

        const MicrophoneRoute route = *selected;
        const std::string key = routeKey(route);
        // Raised before the outcome is known; a success returns from the function, so the count is
        // only read after a failure.
        failures[key] += 1;
        if (!route.isBluetooth) {
            ++attempts;
        } else {
            // For a route with a UID this is the key used while it was connecting, so time already
            // spent waiting counts towards its grace.
            bluetoothFirstSeen.try_emplace(key, clock.uptime());
        }

        std::exception_ptr error;
        try {
            co_await options.start(route, std::min(timeLeft, 3.0));
            const std::stop_token token = co_await currentStopToken();
            // A start can return normally after the dictation has ended. Throwing here sends it
            // through the same retire step as a failed one.
            if (token.stop_requested() || !options.isCurrent()) {
                throw CancellationError();
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            co_return route;
        }

        // Every failed start is retired before anything else happens.
        options.retire();
        const std::stop_token token = co_await currentStopToken();
        // Cancellation takes precedence over the start's own error, and isRetryable is not asked.
        if (isCancellation(error) || token.stop_requested() || !options.isCurrent()) {
            throw CancellationError();
        }
        if (!options.isRetryable(error)) {
            std::rethrow_exception(error);
        }
        lastError = error;

        // Failures in the grace period are counted but do not exclude the route. Once the window
        // has passed, the next failure excludes it at once if it is at least the second.
        const bool inBluetoothGrace =
            route.isBluetooth && clock.uptime() - bluetoothFirstSeen.at(key) < options.bluetoothWindow;
        if (!inBluetoothGrace && failures[key] > 1) {
            excludedIDs.insert(route.id);
            if (route.uid) {
                excludedUIDs.insert(*route.uid);
            }
            options.onUnavailable(route);
        }
        // The limit spans all non-Bluetooth routes: if one fails twice and is excluded, a single
        // failure of another ends the call.
        if (attempts >= 3) {
            std::rethrow_exception(error);
        }
        options.onRetry(retryNumber);
        co_await sleep(pauses, pauseSeconds());
        emptyPasses = 0;
        ++retryNumber;
    }
}

} // namespace vell::MicrophoneCaptureStartup
