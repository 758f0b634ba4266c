#pragma once

#include "Base/Async/ManualExecutor.hpp"

#include <chrono>
#include <thread>

namespace vell::test {

// Runs the executor's jobs until `done()` holds or `seconds` pass; for work that finishes on
// other threads (offload, real timers) and posts back.
template <typename Done> bool driveUntil(ManualExecutor& executor, Done done, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace vell::test
