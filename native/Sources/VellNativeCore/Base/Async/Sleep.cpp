/*
 * Suspends a coroutine on a Continuation that a one-shot timer resumes, cancelling that timer if
 * the wait throws.
 */
#include "Base/Async/Sleep.hpp"

#include "Base/Async/Continuation.hpp"

namespace vell {

Task<void> sleep(TimerService& timers, double seconds) {
    Continuation<void> woken;
    const TimerService::TimerId timer = timers.schedule(seconds, [woken] { woken.resume(); });
    try {
        co_await woken;
    } catch (...) {
        timers.cancel(timer);
        throw;
    }
}

} // namespace vell
