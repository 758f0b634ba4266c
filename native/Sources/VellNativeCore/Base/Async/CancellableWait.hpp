#pragma once

#include "Base/CancellationError.hpp"

#include <chrono>
#include <condition_variable>
#include <stop_token>

namespace vell {

// Blocking waits for threads. Each takes a stop token and a deadline on the uptime clock
// (std::chrono::steady_clock); a stop request ends the wait at once with CancellationError.

void sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token);
void sleepFor(std::chrono::duration<double> duration, std::stop_token token);

// Waits on `changed` with `lock` held until `ready()` holds (true) or the deadline passes
// (false). A stop request throws CancellationError unless `ready()` already holds. The caller's
// state changes must be made under the same mutex and followed by notify on `changed`.
template <typename Lock, typename Ready>
bool waitUntil(std::condition_variable_any& changed, Lock& lock, std::stop_token token,
               std::chrono::steady_clock::time_point deadline, Ready ready) {
    if (changed.wait_until(lock, token, deadline, ready)) return true;
    if (token.stop_requested()) throw CancellationError();
    return false;
}

} // namespace vell
