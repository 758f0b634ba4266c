#include "Base/ParentWatchdog.hpp"

#include <thread>
#include <unistd.h>

namespace vell {

void ParentWatchdog::start(std::chrono::milliseconds interval) {
    const pid_t parent = getppid();
    std::thread([parent, interval] {
        for (;;) {
            std::this_thread::sleep_for(interval);
            // _exit, not exit: the program's other threads may still run, and static destructors
            // under them would crash.
            if (getppid() != parent) _exit(0);
        }
    }).detach();
}

} // namespace vell
