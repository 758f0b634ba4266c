/*
 * Sleeps by waiting on a condition variable local to the call, so only the deadline or a stop
 * request, which throws CancellationError, can end the wait.
 */
#include "Base/Async/CancellableWait.hpp"

#include <algorithm>
#include <mutex>

namespace vell {

void sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wakeup goes back to waiting until the deadline.
    waitUntil(changed, lock, std::move(token), deadline, [] { return false; });
}

void sleepFor(std::chrono::duration<double> duration, std::stop_token token) {
    // Clamped so that a huge or infinite duration still makes a valid deadline.
    const double seconds = std::clamp(duration.count(), 0.0, 1e9);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
    sleepUntil(deadline, std::move(token));
}

} // namespace vell
