#include "Base/ParentWatchdog.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace vell::ParentWatchdog {

namespace {
std::atomic<pid_t> recorded{0};
}

void start() noexcept {
    const pid_t parent = ::getppid();
    recorded.store(parent);
    try {
        std::thread([parent] {
            // Absolute steps, so a slow check does not push the later ones back.
            auto next = std::chrono::steady_clock::now();
            while (true) {
                next += std::chrono::seconds(1);
                std::this_thread::sleep_until(next);
                if (::getppid() != parent) {
                    ::_exit(0);
                }
            }
        }).detach();
    } catch (...) {
        // Without a thread the worker still ends when its input closes.
    }
}

pid_t recordedParent() noexcept {
    return recorded.load();
}

} // namespace vell::ParentWatchdog
