#pragma once

#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"

namespace vell {

// Suspends the awaiting task for `seconds` on `timers`; resumes on its executor. Throws
// CancellationError as soon as the task is cancelled (or at once when it already was), and the
// timer is then cancelled.
Task<void> sleep(TimerService& timers, double seconds);

} // namespace vell
